/* SPDX-License-Identifier: MIT */
// Painting a finger image into a window, stretched to the window's client area. Two stages:
// the image becomes an in-memory 8-bit grey-scale bitmap (the header and colour table of the
// BMP file, then bottom-up rows at the 4-byte stride of a device-independent bitmap), and a
// painter turns such a bitmap into a device bitmap through the GDI calls of the platform
// layer and stretches it into the window. Nothing is kept for later repaints, and nothing is
// process-wide: two windows may be painted from two threads.
//
// Choices beyond what callers of the original interface saw:
// - A null image, a window that IsWindow refuses, or an image geometry that no bitmap can
//   hold (width or height 0 or less, or a bitmap above 2 GiB) give 21 at once, without a
//   message box, without reading the image and without drawing.
// - The picture is stretched to the client rectangle: the window's context covers only that,
//   and a stretch to the outer rectangle would cut off the bottom and right of the picture on
//   a framed window. For a frameless window both are the same.
// - A GDI call that fails (no device context, no device bitmap, no memory context, no size
//   of the bitmap, a failed stretch) gives 21 instead of a success that drew nothing; only
//   the palette's selection and realization are best effort, as a true-colour device needs
//   neither. Everything made for the call is released on every path, the previous palette
//   and bitmap selected back first, so that a window with its own device context keeps no
//   reference to a deleted object.
// - A bitmap that claims more than 256 colours, a size other than positive, or more bytes
//   than the block holds fails like a wrong colour count (the palette holds 256 entries at
//   most, and no bitmap is read beyond its block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace krt::host {

// The result of a failed paint; its text reads "Invalid fingerprint image".
inline constexpr int kShowFailed = 21;

// The message boxes of a failed paint (warning icon, owned by the window).
inline constexpr const char *kInvalidColorsText = "Invalid color numbers!";
inline constexpr const char *kInvalidColorsCaption = "Error Message";
inline constexpr const char *kAllocFailedText = "Error alloc memory!";
inline constexpr const char *kAllocFailedCaption = "ErrorMessage";

// An in-memory grey-scale bitmap, freed with it.
struct GreyBitmap {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t size = 0;
};

// The row stride of an 8-bit device-independent bitmap: `width` rounded up to 4.
std::int64_t GreyStride(int width);

// Builds the in-memory bitmap of a width x height image (rows top to bottom, no padding):
// 1078 + GreyStride(width) * height bytes, pad bytes 0. An empty result (size 0) when the
// geometry is unusable or memory runs out.
GreyBitmap BuildGreyBitmap(const std::uint8_t *image, int width, int height);

// Paints a BMP-file-layout bitmap of `size` bytes into `window`: true when painted.
bool PaintBitmap(platform::OsHandle window, const std::uint8_t *bitmap, std::size_t size);

// KRTShowFingerData: 0 when painted, kShowFailed otherwise.
int ShowFingerData(platform::OsHandle window, const std::uint8_t *image);

}  // namespace krt::host
