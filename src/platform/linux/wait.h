/* SPDX-License-Identifier: MIT */
// The one wait of every descriptor the Linux platform layer transfers on (a terminal, and any
// other kind of port such as a socket): readiness of the descriptor, the end of a deadline,
// or the handle's cancel signal, whichever comes first.
#pragma once

#include <cstdint>

#include "platform/cancel_event.h"

namespace krt::platform::posix {

// CLOCK_MONOTONIC in milliseconds and microseconds.
std::uint64_t NowMs();
std::uint64_t NowUs();

// When a transfer that starts now must give up: timeoutMs (-1: never) from now.
struct Deadline {
    explicit Deadline(int timeoutMs);
    bool bounded;
    std::uint64_t at;  // NowMs() value
};

enum class Wait { kReady, kTimedOut, kLineGone, kCancelled };

// Waits for `events` (POLLIN, POLLOUT) on fd until the deadline, or for `cancel` (null: none)
// to be raised: its eventfd is polled beside fd. A signal that interrupts poll only makes it
// wait again for what is left, so an interval timer cannot stretch the wait. Hang-up and
// error conditions with nothing to read or write mean the line is gone. A raised cancel wins
// over everything else; a signal left over from a withdrawn one is absorbed.
Wait WaitFor(int fd, short events, const CancelEvent *cancel, const Deadline &deadline);

// Sleeps us microseconds, or less when `cancel` (null: none) is raised: false then. To the
// microsecond, so that pacing a fast line and the pauses between packets do not add up the
// rounding of whole milliseconds.
bool SleepUnlessCancelled(std::uint64_t us, const CancelEvent *cancel);

}  // namespace krt::platform::posix
