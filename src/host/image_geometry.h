/* SPDX-License-Identifier: MIT */
// The process-wide image geometry (ImageWidth x ImageHeight) as the host functions use it.
// KRTSetIMGLen stores any two values; the functions that move pixels ask here first and
// refuse a geometry they cannot use safely.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "settings/process_values.h"

namespace krt::host {

// The bytes before the pixel rows of a grey-scale BMP file.
inline constexpr int kGreyBmpHeaderSize = 1078;

struct ImageGeometry {
    int width = 0;
    int height = 0;
    std::size_t pixels = 0;  // width * height, valid when `usable`
    // Width and height are 0 or more and a grey-scale BMP file of the image,
    // 1078 + width * height bytes, has a length and offsets that fit in an int (and so in
    // the 32-bit long of fseek on Windows).
    bool usable = false;
};

inline ImageGeometry CurrentImageGeometry() {
    ImageGeometry g;
    g.width = Process().imageWidth;
    g.height = Process().imageHeight;
    if (g.width < 0 || g.height < 0) return g;
    const std::int64_t pixels = std::int64_t{g.width} * g.height;
    if (pixels > INT_MAX - kGreyBmpHeaderSize) return g;
    g.pixels = static_cast<std::size_t>(pixels);
    g.usable = true;
    return g;
}

}  // namespace krt::host
