// Opening a module, verifying its password, closing it.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::protocol {

// One attempt: open the link chosen by deviceType, then verify the open password.
int OpenAttempt(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
                int packetSizeCode, int deviceIndex);

// Two attempts, the second with the instruction codes shifted by 0x30.
int OpenDevice(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
               int packetSizeCode, int deviceIndex);

// One password exchange; byte 0 of `password` receives the offset when a reply arrived.
int VerifyPassword(DeviceHandle *handle, std::uint32_t address, std::uint8_t *password);

}  // namespace krt::protocol
