/* SPDX-License-Identifier: MIT */
// Simulated fingers: a finger id gives a deterministic synthetic ridge image, every capture
// of it a slightly different one; features are read out of an image, and two feature sets
// give a score. The same finger scores high against itself, another finger low.
#pragma once

#include <cstdint>
#include <vector>

namespace krt::sim {

inline constexpr int kImageWidth = 256;
inline constexpr int kImageHeight = 288;
inline constexpr int kImageBytes = kImageWidth * kImageHeight;

// A feature set, and a template (two combined feature sets), are kFeatureBytes long: the
// ridge side (dark or light) at kSamplePoints fixed points of the image, one bit each, then a
// bit per point that says whether that point was read reliably.
inline constexpr int kSamplePoints = 2048;
inline constexpr int kFeatureBytes = 512;

using Image = std::vector<std::uint8_t>;
using Features = std::vector<std::uint8_t>;

// The image a capture of `finger` (1 or more) produces; `capture` numbers the captures, so
// that two of them differ a little as real captures do. Rows of kImageWidth grey values.
Image FingerImage(int finger, std::uint32_t capture);

// A sensor without a finger: every pixel light.
Image BlankImage();

// The features of an image of kImageBytes, and how many points were read reliably.
Features ExtractFeatures(const Image &image, int *reliablePoints);

// How well two feature sets (or templates) agree: 0 for unrelated fingers or too few points
// read reliably by both, up to 300 for identical ones.
int MatchScore(const Features &a, const Features &b);

// A template from two feature sets of one finger: the points both read reliably and alike.
Features Combine(const Features &a, const Features &b);

}  // namespace krt::sim
