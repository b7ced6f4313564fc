// SPDX-License-Identifier: MIT
// Fuzzes the unwrap routines of the raw links on reads of the sizes they use, with ParseAck
// on whatever they accept. The serial receive has its own target (serial_fuzz.cpp). Each
// body lands in a buffer of exactly the size the routine's contract gives it (the length
// field plus one, or the frame less 8), with guard bytes behind it, and the reported length
// and ParseAck's result are checked against the frame itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "protocol/packet.h"

using namespace krt;

namespace {

fuzz::Goal unwrapped("a frame unwrapped by its length field");
fuzz::Goal checked("a frame accepted with its checksum");
fuzz::Goal acknowledged("an accepted frame was an acknowledgement with a code");

// ParseAck on an accepted body: -3, a confirmation code, or 0 for another identifier.
void CheckAck(const std::uint8_t *body) {
    const int code = protocol::ParseAck(protocol::PID_ACK, body);
    const int length = body[1] * 256 + body[2];
    if (body[0] != protocol::PID_ACK || length < 3) {
        if (code != -3) __builtin_trap();
    } else {
        if (code != body[3]) __builtin_trap();
        acknowledged.Reached();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (int replySize : {64, 512}) {
        std::uint8_t frame[512] = {};
        const std::size_t n = size < static_cast<std::size_t>(replySize) ? size : replySize;
        std::memcpy(frame, data, n);
        const int length = n >= 9 ? frame[7] * 256 + frame[8] : 0;
        {
            // The length field plus one: identifier, length and payload less the checksum.
            fuzz::GuardedBuffer body(static_cast<std::size_t>(length) + 1);
            int bodyLength = -1;
            if (protocol::UnwrapFrame(frame, static_cast<int>(n), body.data(), &bodyLength) == 1) {
                if (bodyLength != length + 1 || 9 + length > static_cast<int>(n)) __builtin_trap();
                CheckAck(body.data());
                unwrapped.Reached();
            } else if (bodyLength != 0) {
                __builtin_trap();
            }
            body.CheckGuard();
        }
        {
            fuzz::GuardedBuffer body(n > 8 ? n - 8 : 0);
            int bodyLength = -1;
            if (protocol::UnwrapFrameChecked(frame, static_cast<int>(n), body.data(),
                                             &bodyLength) == 1) {
                if (bodyLength != static_cast<int>(n) - 8) __builtin_trap();
                CheckAck(body.data());
                checked.Reached();
            } else if (bodyLength != 0) {
                __builtin_trap();
            }
            body.CheckGuard();
        }
    }
    return 0;
}
