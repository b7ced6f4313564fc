/* SPDX-License-Identifier: MIT */
// Moving templates and the information page between host and module: the command first, then
// on the serial link the acknowledgement and PID_DATA/PID_END packets, on the USB and
// mass-storage links the bytes raw through link/raw_data.h. Results as the exports document
// them in krt.h.
#pragma once

#include <cstdint>
#include <memory>

#include "protocol/device_handle.h"

namespace krt::transfer {

// The information page is always this long.
inline constexpr int kInfoPageBytes = 512;
// The file variants' scratch buffer holds at least this much, and TemplateLength bytes when
// that is more.
inline constexpr int kMinScratchBytes = 2048;

// What a template download moves on the raw links: templateLength bytes, the first `length`
// of `data` and zeros after them (null when memory runs out). Reads no more than `length`
// bytes of `data`.
std::unique_ptr<std::uint8_t[]> PaddedTemplate(const std::uint8_t *data, int length,
                                               int templateLength);

int SetCharLen(int length);
int GetCharLen(int *length);
int UpChar(DeviceHandle *handle, std::uint32_t address, int bufferId, std::uint8_t *data,
           int *length);
int DownChar(DeviceHandle *handle, std::uint32_t address, int bufferId, const std::uint8_t *data,
             int length);
int UpChar2File(DeviceHandle *handle, std::uint32_t address, int bufferId, const char *path);
int DownCharFromFile(DeviceHandle *handle, std::uint32_t address, int bufferId, const char *path);
int ReadInfPage(DeviceHandle *handle, std::uint32_t address, std::uint8_t *data);

}  // namespace krt::transfer
