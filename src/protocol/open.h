/* SPDX-License-Identifier: MIT */
// Opening a module, verifying its password, closing it.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::protocol {

// One attempt: open the link chosen by deviceType, give the new record the instruction-code
// offset of this attempt, then verify the open password with it.
int OpenAttempt(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
                int packetSizeCode, int deviceIndex, std::uint8_t codeOffset);

// Two attempts, the second with the instruction codes shifted by 0x30. When the second gets
// no reply at all (-2) after the first got a reply (a module's code, or -3), the first
// attempt's result is returned: a module that refused the password is there, and its answer
// says more than the retry's silence. The record behind handleOut is the second attempt's.
int OpenDevice(DeviceHandle **handleOut, int deviceType, int comPort, int baudMultiplier,
               int packetSizeCode, int deviceIndex);

// One password exchange; byte 0 of `password` receives the handle's offset when a reply
// arrived.
int VerifyPassword(DeviceHandle *handle, std::uint32_t address, std::uint8_t *password);

}  // namespace krt::protocol
