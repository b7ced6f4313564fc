/* SPDX-License-Identifier: MIT */
// Faults the simulator can put into its replies, to test how the host copes.
#pragma once

#include <cstdint>
#include <vector>

namespace krt::sim {

struct Fault {
    enum class Kind {
        Silence,      // the reply is not sent
        StrayBytes,   // `bytes` go out before the reply
        BadChecksum,  // the reply's checksum is off by one
        Stall,        // only the first `count` bytes of the reply go out
        OverLong,     // the reply's length field claims 0x0200 bytes; the header goes out
        Late,         // the reply goes out after `delayMs`
        Vanish,       // after `delayMs` the line hangs up instead of replying, as an unplugged
                      // adapter; the server then serves no more
        WrongPid,     // the reply goes out with identifier `pid` and a checksum to match
        // Faults of the data phase of a serial upload; `count` numbers its packets from 1.
        DataSilence,      // only the first `count` data packets go out
        DataBadChecksum,  // data packet `count` has its checksum off by one
        DataAck,          // before data packet `count`, an acknowledgement packet whose
                          // payload is the one byte `bytes[0]` (a non-zero code)
        DataOverLong,     // data packet `count` carries kOverLongExtra bytes beyond its size
    };
    static constexpr int kOverLongExtra = 64;

    bool IsDataPhase() const {
        return kind == Kind::DataSilence || kind == Kind::DataBadChecksum ||
               kind == Kind::DataAck || kind == Kind::DataOverLong;
    }
    Kind kind = Kind::Silence;
    std::vector<std::uint8_t> bytes;
    int count = 0;
    std::uint32_t delayMs = 0;
    std::uint8_t pid = 0;
};

}  // namespace krt::sim
