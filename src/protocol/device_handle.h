/* SPDX-License-Identifier: MIT */
// The record behind every module handle, its accessors and its close.
#pragma once

#include <cstdint>

#include "krt.h"
#include "platform/platform.h"

// Declared opaque in krt.h. Fields in this order; the serial and mass-storage links use only
// hDevice.
struct DeviceHandle {
    std::int32_t type;        // a DeviceType
    std::int32_t packetSize;  // payload bytes of one data packet the host sends: 32..256
    krt::platform::OsHandle hDevice;
    krt::platform::OsHandle hPipeOut;  // USB: bulk-out pipe "PIPE01"
    krt::platform::OsHandle hPipeIn;   // USB: bulk-in pipe "PIPE00"
    // Added modulo 256 to every instruction code this handle sends: 0, or 0x30 for a module
    // that answered only the open's second attempt. Each handle keeps the set its own open
    // settled on, so opening another module (or failing to) never shifts this one's codes.
    std::uint8_t codeOffset;
};

namespace krt::protocol {

// Null and (DeviceHandle *)-1 stand for no module.
inline bool IsNoModule(const DeviceHandle *handle) {
    return handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) == ~std::uintptr_t{0};
}

// A new record with every OS handle not open and code offset 0, registered as live; null
// when memory runs out.
DeviceHandle *NewDeviceHandle(int type, int packetSize);

// True for a record that NewDeviceHandle made and CloseDevice has not freed. Any other
// pointer (a closed handle, a stray value) is never dereferenced: it is treated like a
// record of unknown type.
bool IsLive(const DeviceHandle *handle);

// The record's type / packetSize, or -1 for no module or a pointer that is not live.
int GetDeviceType(const DeviceHandle *handle);
int GetPacketSize(const DeviceHandle *handle);
// Stores packetSize and returns 0, or -1 for no module or a pointer that is not live.
int SetHandlePacketSize(DeviceHandle *handle, int packetSize);

// The record's instruction-code offset, 0 for no module or a pointer that is not live.
std::uint8_t GetCodeOffset(const DeviceHandle *handle);
// Stores the offset and returns 0, or -1 for no module or a pointer that is not live.
int SetCodeOffset(DeviceHandle *handle, std::uint8_t offset);

// 1 for no module; 0 after closing the open OS handles (USB: pipes before the device file)
// and freeing the record; -1 for a record of unknown type or a pointer that is not live,
// left alone.
int CloseDevice(DeviceHandle *handle);

}  // namespace krt::protocol
