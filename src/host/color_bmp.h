/* SPDX-License-Identifier: MIT */
// Pseudo-colour BMP conversion: an 8-bit BMP file to a 24-bit BMP file under one of three
// colour maps. The conversion streams through fixed-size blocks (no image is held in
// memory) and keeps no state between calls.
//
// Edge-case choices, and one mended fault:
// - A 24-bit input is copied to the output byte for byte (it already is a 24-bit BMP; no
//   colour map applies to colour pixels). A conversion of 8-bit inputs only would leave an
//   empty output file here.
// - A biWidth of 0 or less gives rows of no bytes: the output is the converted header with
//   biSizeImage 0 and bfSize 54, and nothing else; the result is 0.
// - The header is read with the fixed 8-bit layout (pixels at 1078, whatever bfOffBits and
//   biSize say).
// - A write or close of the output that fails gives 5, like a create that fails; the partial
//   output is left where it is.
#pragma once

namespace krt::host {

// Results of KRTColorBMP; they are this function's own, not module confirmation codes.
inline constexpr int kColorBmpOk = 0;
inline constexpr int kColorBmpCannotOpenInput = 1;
inline constexpr int kColorBmpNotBmp = 2;
inline constexpr int kColorBmpBitCount = 3;
inline constexpr int kColorBmpCompressed = 4;
inline constexpr int kColorBmpOutputFailed = 5;
// An 8-bit input whose 24-bit output (54 + stride * biHeight bytes) would not fit the 32-bit
// size fields of a BMP file: refused before the output is created.
inline constexpr int kColorBmpTooLarge = -4;

int ColorBmp(const char *outputPath, const char *inputPath, int colorMap);

}  // namespace krt::host
