/* SPDX-License-Identifier: MIT */
// Template library management: store, load, delete, empty, count and the index table. One
// exchange each.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::commands {

// Bytes of one index-table block.
inline constexpr int kIndexTableBytes = 32;

int StoreChar(DeviceHandle *handle, std::uint32_t address, int bufferId, int pageId);
int LoadChar(DeviceHandle *handle, std::uint32_t address, int bufferId, int pageId);
int DelChar(DeviceHandle *handle, std::uint32_t address, int startPage, int pageCount);
int Empty(DeviceHandle *handle, std::uint32_t address);
int TemplateNum(DeviceHandle *handle, std::uint32_t address, int *count);
int ReadIndexTable(DeviceHandle *handle, std::uint32_t address, int indexPage, std::uint8_t *table);

}  // namespace krt::commands
