/* SPDX-License-Identifier: MIT */
// Moving one finger image between host and module. On the serial link the image travels at
// four bits a pixel, two pixels to a byte (first pixel in the high nibble); on the USB and
// mass-storage links at eight. A download reverses the row order on every link. Results as
// the exports document them in krt.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::transfer {

// Pauses after each PID_DATA packet of a serial image download, by packet size.
inline constexpr std::uint32_t kShortPacketPause = 8;  // 128 bytes or fewer
inline constexpr std::uint32_t kLongPacketPause = 20;

// The building blocks, on buffers of `pixels` bytes.
// packed[i] = (pixels[2i] & 0xF0) | (pixels[2i + 1] >> 4) for i < pixels / 2, in place.
void PackPixels(std::uint8_t *image, std::size_t pixels);
// The reverse, from `packed` (pixels / 2 bytes) into `image`; an odd last pixel becomes 0.
void UnpackPixels(const std::uint8_t *packed, std::uint8_t *image, std::size_t pixels);
// Row i of `to` is row height - 1 - i of `from`.
void ReverseRows(const std::uint8_t *from, std::uint8_t *to, std::size_t width, std::size_t height);

int UpImage(DeviceHandle *handle, std::uint32_t address, std::uint8_t *image, int *imageSize);
int DownImage(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *image,
              int imageLength);

}  // namespace krt::transfer
