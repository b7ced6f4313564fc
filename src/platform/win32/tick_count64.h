// SPDX-License-Identifier: MIT
// A 64-bit millisecond count on every Windows the DLL loads on (see tick_count64.cpp).
#pragma once

#include <cstdint>

namespace krt::platform::win32 {

// GetTickCount's 32-bit count `now`, extended to 64 bits by the last extended count `last`:
// the high half of `last`, one more when the low half has wrapped since. Right as long as it is
// asked at least once every 49.7 days.
constexpr std::uint64_t ExtendTickCount(std::uint32_t now, std::uint64_t last) {
    std::uint64_t extended = (last & ~std::uint64_t{0xFFFFFFFF}) | now;
    if (extended < last) extended += std::uint64_t{1} << 32;
    return extended;
}

// The milliseconds since the system started: GetTickCount64 where kernel32 has it (Vista and
// later), otherwise GetTickCount extended past its wraps.
std::uint64_t TickCount64();

// GetTickCount extended past its wraps: what TickCount64 gives on Windows XP.
std::uint64_t ExtendedTickCount();

}  // namespace krt::platform::win32
