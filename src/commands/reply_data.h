/* SPDX-License-Identifier: MIT */
// Reading the data of an acknowledgement, shared by the commands that take values out of it.
#pragma once

#include <algorithm>

#include "protocol/exchange.h"
#include "protocol/packet.h"

namespace krt::commands {

// Data bytes the acknowledgement carries from body byte 4 on: its length field less the
// confirmation code and the two checksum bytes, 0 when the field is shorter than that, and
// never more than the reply buffer holds past byte 4, whatever the field claims.
inline int DataLength(const protocol::Reply &reply) {
    const int claimed = protocol::LengthField(reply.body.data()) - 3;
    const int room = static_cast<int>(reply.body.size()) - 4;
    return std::clamp(claimed, 0, room);
}

// A success acknowledgement too short to carry the `needed` data bytes the command reads is
// not the reply the command asked for: it gives -3 rather than a success with values read
// from the zeroed rest of the buffer. Every other result passes unchanged.
inline int RequireData(int result, const protocol::Reply &reply, int needed) {
    if (result == 0 && DataLength(reply) < needed) return -3;
    return result;
}

}  // namespace krt::commands
