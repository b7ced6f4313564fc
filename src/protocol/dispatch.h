/* SPDX-License-Identifier: MIT */
// SendPacket and ReceivePacket hand one body to the link of a handle and take one reply body
// back. Both report 1 or 0; the reason for a failure stays inside the link.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::protocol {

int SendPacket(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body);

// `replySize` is what the USB and mass-storage links read (64 or 512); the serial link reads
// until its frame is complete. A wait of exactly LONG_WAIT reaches the USB link as 1; the
// serial and mass-storage links always get `waitMs` unchanged (on mass storage it becomes
// the pass-through time-out, 160 s for LONG_WAIT).
int ReceivePacket(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs);

}  // namespace krt::protocol
