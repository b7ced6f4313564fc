// SPDX-License-Identifier: MIT
#include "protocol/dispatch.h"

#include "link/links.h"
#include "protocol/instructions.h"

namespace krt::protocol {

// Time-out value of a mass-storage pass-through request, in the units of that request.
inline constexpr std::uint32_t kUDiskSendTimeout = 2000;

int SendPacket(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body) {
    switch (GetDeviceType(handle)) {
        case DEVICE_USB:
            return link::UsbSend(handle, address, body);
        case DEVICE_COM:
            return link::ComSend(handle, address, body);
        case DEVICE_UDISK:
            return link::UDiskSend(handle, address, body, kUDiskSendTimeout);
        default:
            return 0;
    }
}

int ReceivePacket(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
                  std::uint32_t limitMs) {
    switch (GetDeviceType(handle)) {
        case DEVICE_USB:
            // The driver's own read waits for the reply; the wait only bounds a control
            // request that fails and may still complete.
            return link::UsbReceive(handle, body, replySize, waitMs == LONG_WAIT ? 1 : waitMs);
        case DEVICE_COM:
            return link::ComReceive(handle, body, waitMs, limitMs);
        case DEVICE_UDISK:
            // The pass-through request's time-out is the whole wait: a capture may take
            // the full 160 s before the module answers.
            return link::UDiskReceive(handle, body, replySize, waitMs);
        default:
            return 0;
    }
}

void DrainDataPhase(DeviceHandle *handle, std::uint32_t waitMs) {
    if (GetDeviceType(handle) == DEVICE_COM) link::ComDrain(handle, waitMs);
}

}  // namespace krt::protocol
