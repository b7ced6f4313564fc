// SPDX-License-Identifier: MIT
#include "fingers.h"

#include <cmath>
#include <numbers>

namespace krt::sim {
namespace {

// Draws synthetic fingerprint images and compares them. FingerImage computes a grey image from a
// finger number and a capture number. ExtractFeatures reads an image at a fixed set of points and
// stores two bits for each: dark or light, and, from kMaskOffset on, whether the point is
// reliable. MatchScore and Combine work on these features alone. All randomness comes from seeded
// generators, so equal numbers give equal images, and features are comparable only while the
// sample points stay the same.
inline constexpr int kMaskOffset = kSamplePoints / 8;
inline constexpr int kBackground = 250;
inline constexpr double kRidgeAmplitude = 80.0;
inline constexpr int kNoise = 10;             // +- grey levels per pixel and capture
inline constexpr int kReliableContrast = 25;  // |value - 128| a point needs to count
inline constexpr int kMinCommonPoints = 64;
inline constexpr int kFullScore = 300;

// A small deterministic generator (xorshift32), so that images depend on nothing but their
// finger and capture numbers.
class Random {
public:
    // An xorshift generator never leaves the state 0, so the seed 0, which finger 0 produces, is
    // replaced.
    explicit Random(std::uint32_t seed) : state_(seed != 0 ? seed : 0x9E3779B9u) {
        for (int i = 0; i < 4; ++i) Next();
    }
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Uniform in [low, high].
    int Between(int low, int high) {
        return low + static_cast<int>(Next() % static_cast<std::uint32_t>(high - low + 1));
    }

private:
    std::uint32_t state_;
};

struct Point {
    int x;
    int y;
};

// The fixed points that features are read at, the same for every image.
const std::vector<Point> &SamplePoints() {
    static const std::vector<Point> points = [] {
        std::vector<Point> p;
        Random random(0x5EED1234u);
        // x is drawn before y, because a braced list is evaluated from left to right. Another
        // order or seed would move the points, and features extracted earlier would no longer be
        // comparable.
        for (int i = 0; i < kSamplePoints; ++i)
            p.push_back({random.Between(0, kImageWidth - 1), random.Between(0, kImageHeight - 1)});
        return p;
    }();
    return points;
}

// Inside the oval a finger leaves on the sensor.
bool OnFinger(int x, int y) {
    const double dx = (x - kImageWidth / 2.0) / 115.0;
    const double dy = (y - kImageHeight / 2.0) / 135.0;
    return dx * dx + dy * dy <= 1.0;
}

bool Bit(const Features &f, int index) {
    return (f[index / 8] >> (index % 8) & 1) != 0;
}

void SetBit(Features &f, int index) {
    // Only sets bits, so callers begin with zeroed features. Bits count from the low end: index 10
    // is bit 2 of byte 1.
    f[index / 8] = static_cast<std::uint8_t>(f[index / 8] | 1u << (index % 8));
}

}  // namespace

Image FingerImage(int finger, std::uint32_t capture) {
    // The finger's own ridge pattern: a whorl around a core, with its own ridge spacing.
    Random shape(static_cast<std::uint32_t>(finger) * 0x01000193u);
    const double coreX = shape.Between(72, 184);
    const double coreY = shape.Between(80, 208);
    const double period = shape.Between(600, 1000) / 100.0;
    // Must be a whole number: atan2 jumps by 2 pi to the left of the core, and only whole turns
    // make that jump vanish in the sine.
    const int twist = shape.Between(-2, 2);
    const double phase = shape.Between(0, 628) / 100.0;
    const double slant = shape.Between(-50, 50) / 1000.0;
    // Slow bends of the ridges, different on every finger.
    struct Bend {
        double kx, ky, offset, depth;
    };
    Bend bends[3];
    for (Bend &bend : bends) {
        const double wavelength = shape.Between(60, 160);
        const double direction = shape.Between(0, 628) / 100.0;
        bend = {2.0 * std::numbers::pi * std::cos(direction) / wavelength,
                2.0 * std::numbers::pi * std::sin(direction) / wavelength,
                shape.Between(0, 628) / 100.0, shape.Between(150, 300) / 100.0};
    }

    // Each capture presses a little differently.
    Random press(static_cast<std::uint32_t>(finger) * 0x01000193u ^ (capture + 1) * 0x85EBCA6Bu);
    // One phase shift for the whole capture, at most 0.3 radians or about a twentieth of a ridge
    // period.
    const double jitter = press.Between(-30, 30) / 100.0;

    Image image(kImageBytes);
    for (int y = 0; y < kImageHeight; ++y) {
        for (int x = 0; x < kImageWidth; ++x) {
            int value = kBackground;
            if (OnFinger(x, y)) {
                const double dx = x - coreX;
                const double dy = y - coreY;
                const double r = std::sqrt(dx * dx + dy * dy) + slant * dx;
                const double angle = std::atan2(dy, dx);
                double bent = 0.0;
                for (const Bend &bend : bends)
                    bent += bend.depth * std::sin(bend.kx * x + bend.ky * y + bend.offset);
                value = static_cast<int>(
                    128.0 + kRidgeAmplitude * std::sin(2.0 * std::numbers::pi * r / period +
                                                       twist * angle + bent + phase + jitter));
            }
            value += press.Between(-kNoise, kNoise);
            // Background plus noise can reach 260, which would wrap to 4, a dark pixel, if it were
            // stored without the clamp.
            if (value < 0) value = 0;
            if (value > 255) value = 255;
            image[static_cast<std::size_t>(y * kImageWidth + x)] = static_cast<std::uint8_t>(value);
        }
    }
    return image;
}

Image BlankImage() {
    // At 255 no point sets its dark bit or its mask bit, so the features are all zero and
    // MatchScore gives 0 against anything.
    return Image(kImageBytes, 0xFF);
}

Features ExtractFeatures(const Image &image, int *reliablePoints) {
    Features features(kFeatureBytes, 0);
    int reliable = 0;
    if (image.size() != static_cast<std::size_t>(kImageBytes)) {
        if (reliablePoints != nullptr) *reliablePoints = 0;
        return features;
    }
    const std::vector<Point> &points = SamplePoints();
    for (int i = 0; i < kSamplePoints; ++i) {
        const int value = image[static_cast<std::size_t>(points[i].y * kImageWidth + points[i].x)];
        if (value < 128) SetBit(features, i);
        // The light background around the finger carries no ridges.
        const bool onRidges = value < kBackground - kNoise - 5;
        // The ridge limit is 235: ridges reach at most 208 + 10 = 218 and the background is at
        // least 240, so noise cannot mix the two. Values from 104 to 152 are too close to the
        // middle to count, since noise could flip their bit.
        if (onRidges && std::abs(value - 128) >= kReliableContrast) {
            SetBit(features, kMaskOffset * 8 + i);
            ++reliable;
        }
    }
    if (reliablePoints != nullptr) *reliablePoints = reliable;
    return features;
}

int MatchScore(const Features &a, const Features &b) {
    if (a.size() != static_cast<std::size_t>(kFeatureBytes) || a.size() != b.size()) return 0;
    int common = 0;
    int agree = 0;
    for (int i = 0; i < kSamplePoints; ++i) {
        if (!Bit(a, kMaskOffset * 8 + i) || !Bit(b, kMaskOffset * 8 + i)) continue;
        ++common;
        if (Bit(a, i) == Bit(b, i)) ++agree;
    }
    // A handful of shared points could agree by luck. This test also keeps the division below from
    // meeting a zero.
    if (common < kMinCommonPoints) return 0;
    // With 200 common points of which 150 agree, the excess is 2 * 150 - 200 = 100 and the score
    // 100 * 300 / 200 = 150. Full agreement gives 300, and half or less gives 0.
    const int excess = 2 * agree - common;  // agreement beyond chance
    return excess <= 0 ? 0 : excess * kFullScore / common;
}

Features Combine(const Features &a, const Features &b) {
    Features combined(kFeatureBytes, 0);
    if (a.size() != combined.size() || b.size() != combined.size()) return combined;
    for (int i = 0; i < kSamplePoints; ++i) {
        if (Bit(a, i)) SetBit(combined, i);
        const bool both = Bit(a, kMaskOffset * 8 + i) && Bit(b, kMaskOffset * 8 + i);
        // A point stays reliable only when both inputs trust it and agree on it. Elsewhere the
        // dark bit copied from `a` remains, but MatchScore skips points whose mask bit is clear.
        if (both && Bit(a, i) == Bit(b, i)) SetBit(combined, kMaskOffset * 8 + i);
    }
    return combined;
}

}  // namespace krt::sim
