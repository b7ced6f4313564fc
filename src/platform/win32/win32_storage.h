/* SPDX-License-Identifier: MIT */
// The mass-storage side of the platform layer on Windows: GetDriveTypeA and the direct SCSI
// pass-through through DeviceIoControl. Volumes and disks open as the USB driver's files do
// (win32_usb.h), and the disk interface class is searched with the same device-interface
// group. Win32Platform forwards its storage members here.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace krt::platform::win32 {

std::uint32_t DriveType(const char *rootName);
bool PassThroughDirect(OsHandle device, ScsiRequest &request);

// The pass-through record as the request carries it, for tests of its layout: the 80-byte
// buffer that one request sends and receives, filled for `request`.
inline constexpr std::size_t kPassThroughBufferSize = 80;
void FillPassThroughBuffer(const ScsiRequest &request, std::uint8_t *buffer);

}  // namespace krt::platform::win32
