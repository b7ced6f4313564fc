// SPDX-License-Identifier: MIT
#include "protocol/dispatch.h"

#include "protocol/link_operations.h"

namespace krt::protocol {

// Looks up the handle's link anew on every call and forwards to it; a handle that is closed or has
// no link gives 0, the failure result, without any link being called.
int SendPacket(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body) {
    const link::Operations *link = GetLink(handle);
    return link == nullptr ? 0 : link->send(handle, address, body);
}

int ReceivePacket(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
                  std::uint32_t limitMs) {
    const link::Operations *link = GetLink(handle);
    return link == nullptr ? 0 : link->receive(handle, body, replySize, waitMs, limitMs);
}

void DrainDataPhase(DeviceHandle *handle, std::uint32_t waitMs) {
    const link::Operations *link = GetLink(handle);
    // A link may leave drain null, unlike send and receive, which are called unchecked.
    if (link != nullptr && link->drain != nullptr) link->drain(handle, waitMs);
}

}  // namespace krt::protocol
