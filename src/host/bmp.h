/* SPDX-License-Identifier: MIT */
// Grey-scale BMP files: a 1078-byte header (file header, info header, a linear 256-entry
// grey colour table), then ImageHeight unpadded rows of ImageWidth bytes, bottom row first.
// The geometry is read at the time of each call.
//
// Edge-case choices: a failed write or close after a successful create gives -8 instead of 0
// (a short file stays behind); a geometry that is negative or too large for a file
// (image_geometry.h), or a null `image` while there are pixels to move, gives -8 before any
// file is touched. A null path gives -6. A null `imageSize` is not written.
#pragma once

#include <array>
#include <cstdint>

#include "host/image_geometry.h"

namespace krt::host {

// The 1078 bytes before the pixel rows: "BM", bfSize 1078 + width * height (the length of a
// file of unpadded rows), bfOffBits 1078, biSize 40, the width and height given, 1 plane,
// 8 bits, every other field 0, then colour entry i = blue i, green i, red i, 0.
// The window painter builds its in-memory bitmap with the same header.
std::array<std::uint8_t, kGreyBmpHeaderSize> GreyBmpHeader(int width, int height);

// KRTImgData2BMP: 0, -6 (cannot create), -8 (write failed, or refused as above).
int ImgData2Bmp(const std::uint8_t *image, const char *path);

// KRTGetImgDataFromBMP: 0 with ImageWidth * ImageHeight in *imageSize, -6 (cannot open),
// -8 (file shorter than 1078 + ImageWidth * ImageHeight bytes, or refused as above). The
// pixels are delivered in file order, bottom row first; the header is not examined.
int GetImgDataFromBmp(const char *path, std::uint8_t *image, int *imageSize);

}  // namespace krt::host
