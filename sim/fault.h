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
    };
    Kind kind = Kind::Silence;
    std::vector<std::uint8_t> bytes;
    int count = 0;
    std::uint32_t delayMs = 0;
    std::uint8_t pid = 0;
};

}  // namespace krt::sim
