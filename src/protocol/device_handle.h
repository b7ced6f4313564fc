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
};

namespace krt::protocol {

// Null and (DeviceHandle *)-1 stand for no module.
inline bool IsNoModule(const DeviceHandle *handle) {
    return handle == nullptr || reinterpret_cast<std::uintptr_t>(handle) == ~std::uintptr_t{0};
}

// A new record with every OS handle not open, or null when memory runs out.
DeviceHandle *NewDeviceHandle(int type, int packetSize);

// The record's type / packetSize, or -1 for no module.
int GetDeviceType(const DeviceHandle *handle);
int GetPacketSize(const DeviceHandle *handle);
// Stores packetSize and returns 0, or -1 for no module.
int SetHandlePacketSize(DeviceHandle *handle, int packetSize);

// 1 for no module; 0 after closing the open OS handles (USB: pipes before the device file)
// and freeing the record; -1 for a record of unknown type, left alone.
int CloseDevice(DeviceHandle *handle);

}  // namespace krt::protocol
