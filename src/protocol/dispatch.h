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
// `limitMs` bounds the whole receive where the link measures its own waits (the serial link,
// which otherwise waits up to waitMs for the header and again for the rest of the frame).
inline constexpr std::uint32_t kNoReceiveLimit = 0xFFFFFFFF;
int ReceivePacket(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
                  std::uint32_t limitMs = kNoReceiveLimit);

// After a data phase that failed: reads and drops what the module still sends of it, up to
// its end packet or until the line is quiet, within waitMs, so that the next command finds
// the line in step. Links whose transfers cannot run out of step do nothing.
void DrainDataPhase(DeviceHandle *handle, std::uint32_t waitMs);

}  // namespace krt::protocol
