/* SPDX-License-Identifier: MIT */
// Capture, enrolment and matching: one exchange each.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::commands {

// The feature buffers a search may name.
inline constexpr int kFirstSearchBuffer = 1;
inline constexpr int kLastSearchBuffer = 3;

int GetImage(DeviceHandle *handle, std::uint32_t address);
int GenChar(DeviceHandle *handle, std::uint32_t address, int bufferId);
int Match(DeviceHandle *handle, std::uint32_t address, int *score);
int Search(DeviceHandle *handle, std::uint32_t address, int bufferId, int startPage, int pageCount,
           int *pageId, int *score);
int HighSpeedSearch(DeviceHandle *handle, std::uint32_t address, int bufferId, int startPage,
                    int pageCount, int *pageId, int *score);
int RegModule(DeviceHandle *handle, std::uint32_t address);

// The score a successful search reports for the score the module sent: at most 100, and
// 20 more for a score below 70. Any other result reports 0.
int AdjustSearchScore(int result, int moduleScore);

}  // namespace krt::commands
