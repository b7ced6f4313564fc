/* SPDX-License-Identifier: MIT */
// The mass-storage side of the platform layer on Windows: GetDriveTypeA, volumes and disks
// through CreateFileA, the disk interface class through SetupDi, and the direct SCSI
// pass-through through DeviceIoControl. Win32Platform forwards its storage members here.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace krt::platform::win32 {

std::uint32_t DriveType(const char *rootName);
OsHandle OpenStorage(const char *name);
OsHandle OpenDiskInterfaces();
bool EnumDiskInterface(OsHandle set, std::uint32_t index);
bool DiskInterfacePath(OsHandle set, std::uint32_t index, char *path, std::uint32_t size,
                       std::uint32_t *required);
bool DestroyDiskInterfaces(OsHandle set);
bool PassThroughDirect(OsHandle device, ScsiRequest &request);

// The pass-through record as the request carries it, for tests of its layout: the 80-byte
// buffer that one request sends and receives, filled for `request`.
inline constexpr std::size_t kPassThroughBufferSize = 80;
void FillPassThroughBuffer(const ScsiRequest &request, std::uint8_t *buffer);

}  // namespace krt::platform::win32
