/* SPDX-License-Identifier: MIT */
// The device-interface group of the Win32 platform layer (SETUPAPI, for any class: the USB
// link's driver and the disks of the mass-storage link), the driver's device and pipe files
// (which volumes and disks share), its control request and the event that goes with it.
// Each function is the Win32 call its Platform member is named after.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace krt::platform::win32 {

OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass);
EnumResult EnumDeviceInterface(OsHandle set, const Guid &interfaceClass, std::uint32_t position,
                               DeviceInterface *found);
int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                           std::size_t capacity);
bool DestroyDeviceInterfaceSet(OsHandle set);
OsHandle OpenDeviceFile(const char *path);
bool ReadDeviceFile(OsHandle file, std::uint8_t *data, std::uint32_t count, std::uint32_t *done);
bool WriteDeviceFile(OsHandle file, const std::uint8_t *data, std::uint32_t count,
                     std::uint32_t *done);
bool DeviceIoControl(OsHandle device, std::uint32_t code, const std::uint8_t *input,
                     std::uint32_t inputSize, std::uint32_t outputSize, OsHandle event);
OsHandle CreateManualResetEvent();
bool ResetEvent(OsHandle event);
WaitResult WaitForEvent(OsHandle event, std::uint32_t ms);

}  // namespace krt::platform::win32
