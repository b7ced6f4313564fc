/* SPDX-License-Identifier: MIT */
// The raw data operations of the two USB links. Over the USB bulk link and the mass-storage
// link a bulk transfer sends its command frame and then moves the data itself with no packets
// and no acknowledgement; these four calls are that second step, made by the operations of the
// handle's link. The transfers of src/transfer/ call only these, and ask HasRawDataPhase rather
// than the handle's type, so they never change when a link does.
//
// Every call gives 0 on success and otherwise the link's own failure code, which the exported
// transfer functions pass on unchanged: the bulk results 1, 4, 7, 16 and -1/-4 of the USB
// link, 1 of the mass-storage link. A handle whose link has no raw data phase (a serial one,
// or none) gives KRT_ERR_SEND (-1) and touches nothing.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::link {

// Whether the handle's link moves the data of a transfer raw (USB bulk, mass storage); false
// for a link whose transfers use data packets and for no module.
bool HasRawDataPhase(const DeviceHandle *handle);

// Reads up to *count bytes into data within waitMs milliseconds. *count is in and out: it is
// replaced with the count that arrived (USB: what the read brought, a module that sends fewer
// bytes ends its transfer so; mass storage: what the storage stack reports as moved), never
// more than was asked for.
int RawReadData(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs);

// Writes count bytes of data; waitMs bounds the request where the link has such a bound.
int RawWriteData(DeviceHandle *handle, const std::uint8_t *data, int count, std::uint32_t waitMs);

// Reads a whole image of count bytes (8 bits a pixel) into image. *received (when not null)
// is the byte count the USB link's reads brought, never more than count; the mass-storage
// link does not pass its counts back, so there it is count.
int RawReadImage(DeviceHandle *handle, std::uint8_t *image, int count, int *received);

// Writes a whole image of count bytes from image.
int RawWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count);

}  // namespace krt::link
