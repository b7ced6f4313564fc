/* SPDX-License-Identifier: MIT */
// What a fault of fault.h does to one reply frame, for every server of the simulator.
#pragma once

#include <cstdint>
#include <vector>

#include "fault.h"

namespace krt::sim {

struct ShapedReply {
    bool send = true;           // false: nothing goes out
    std::uint32_t delayMs = 0;  // wait this long first
    bool hangUp = false;        // after the wait, hang the line up for good
};

// Applies `fault` (not one of the data-phase kinds, which the module applies) to `reply`.
ShapedReply ShapeReply(const Fault &fault, std::vector<std::uint8_t> &reply);

}  // namespace krt::sim
