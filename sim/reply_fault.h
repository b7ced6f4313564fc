/* SPDX-License-Identifier: MIT */
// What a fault of fault.h does to one reply frame, for every server of the simulator.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "fault.h"
#include "module.h"

namespace krt::sim {

struct ShapedReply {
    bool send = true;           // false: nothing goes out
    std::uint32_t delayMs = 0;  // wait this long first
    bool hangUp = false;        // after the wait, hang the line up for good
};

// Applies `fault` (not one of the data-phase kinds, which the module applies) to `reply`.
ShapedReply ShapeReply(const Fault &fault, std::vector<std::uint8_t> &reply);

// The faults a server puts on its replies: those injected spoil one reply each, in order, then
// the persistent one spoils every reply; the data-phase kinds go to the module, which applies
// them. Unguarded: each server calls it under its own lock.
class ReplyFaults {
public:
    void Inject(Module &module, const Fault &fault);
    void SetPersistent(Module &module, const Fault &fault);
    void Clear(Module &module);
    // The fault of the next reply; false when it goes out unspoilt.
    bool Next(Fault &fault);

private:
    std::deque<Fault> next_;
    bool persistent_ = false;
    Fault persistentFault_;
};

}  // namespace krt::sim
