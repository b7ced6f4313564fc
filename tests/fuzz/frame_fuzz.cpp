// SPDX-License-Identifier: MIT
// Fuzzes the unwrap routines of the raw links on reads of the sizes they use, with ParseAck
// on whatever they accept. The serial receive has its own target (serial_fuzz.cpp).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "protocol/packet.h"

using namespace krt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    for (int replySize : {64, 512}) {
        std::uint8_t frame[512] = {};
        const std::size_t n = size < static_cast<std::size_t>(replySize) ? size : replySize;
        std::memcpy(frame, data, n);
        std::uint8_t body[1024];
        int bodyLength = 0;
        if (protocol::UnwrapFrame(frame, static_cast<int>(n), body, &bodyLength) == 1)
            protocol::ParseAck(protocol::PID_ACK, body);
        if (protocol::UnwrapFrameChecked(frame, static_cast<int>(n), body, &bodyLength) == 1)
            protocol::ParseAck(protocol::PID_ACK, body);
    }
    return 0;
}
