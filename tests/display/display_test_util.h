/* SPDX-License-Identifier: MIT */
// What the window tests of both systems share: test images, the picture read back from a
// window, and its comparison with the image scaled to the window by nearest neighbour.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace krt::display_test {

using Image = std::vector<std::uint8_t>;

// What a window shows: 0x00RRGGBB per pixel, top row first.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> rgb;
};

// Pixel (x, y) is (x + 7 * y) mod 256: a sheared, flipped or shifted copy shows.
inline Image Pattern(int width, int height) {
    Image image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image[static_cast<std::size_t>(y * width + x)] = static_cast<std::uint8_t>(x + 7 * y);
    return image;
}

// The first row white, every other black.
inline Image TopBand(int width, int height) {
    Image image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    std::fill(image.begin(), image.begin() + width, 255);
    return image;
}

// Compares the picture with the width x height image scaled to it: window pixel (x, y) shows
// image pixel (x * width / picture width, y * height / picture height) as a grey, each
// channel within `tolerance`. Reports the first few differences.
inline void ExpectScaled(const Picture &p, const Image &image, int width, int height,
                         int tolerance = 0) {
    ASSERT_EQ(p.rgb.size(), static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height));
    int wrong = 0;
    for (int y = 0; y < p.height && wrong < 5; ++y)
        for (int x = 0; x < p.width && wrong < 5; ++x) {
            const int sx = x * width / p.width;
            const int sy = y * height / p.height;
            const int want = image[static_cast<std::size_t>(sy * width + sx)];
            const std::uint32_t got = p.rgb[static_cast<std::size_t>(y * p.width + x)];
            const int channels[] = {static_cast<int>(got >> 16 & 0xFF),
                                    static_cast<int>(got >> 8 & 0xFF),
                                    static_cast<int>(got & 0xFF)};
            if (std::any_of(std::begin(channels), std::end(channels),
                            [&](int c) { return std::abs(c - want) > tolerance; })) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << got
                              << ", want grey 0x" << want << std::dec << " (image pixel " << sx
                              << "," << sy << ")";
                ++wrong;
            }
        }
}

// Whether the test may run: a display is named, or promised (then its absence fails).
#define KRT_REQUIRE_DISPLAY_OR_SKIP(variable, what)                                         \
    do {                                                                                    \
        if (std::getenv(variable) == nullptr) {                                             \
            if (std::getenv("KRT_REQUIRE_DISPLAY") != nullptr)                              \
                FAIL() << variable " is unset although KRT_REQUIRE_DISPLAY promises " what; \
            GTEST_SKIP() << variable " is unset: no " what                                  \
                                     " to paint into "                                      \
                                     "(scripts/with-xvfb.sh runs a command with one)";      \
        }                                                                                   \
    } while (false)

}  // namespace krt::display_test
