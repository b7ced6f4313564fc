/* SPDX-License-Identifier: MIT */
// The cancel signal of one device handle: a waitable system object that every wait of a link
// watches beside what it waits for (the port, a driver's event, the clock of a pause), so
// that KRTCancel ends the wait at once instead of at its time-out. Linux: an eventfd polled
// beside the port's descriptor. Windows: a manual-reset event in the wait.
//
// It is always the system's own object, also while the fake platform is installed: raising
// it must stay async-signal-safe, which no recording fake is.
#pragma once

#include <cstdint>

namespace krt::platform {

class CancelEvent {
public:
    // What Waitable() gives when no object is open.
    static constexpr std::intptr_t kNone = -1;

    // Creates the object, not signalled; false when the system gives none (waits then end only
    // at their own time-outs, and the links still see the request between their steps).
    bool Open() noexcept;
    // Closes the object. No Raise may run at the same time (the handle's close waits for them).
    void Close() noexcept;
    // Signals the object. Async-signal-safe on POSIX (one write(2)); any thread on Windows.
    void Raise() const noexcept;
    // Back to not signalled.
    void Reset() const noexcept;
    // The eventfd (Linux) or the event HANDLE (Windows) as an integer, or kNone.
    std::intptr_t Waitable() const noexcept { return waitable_; }

private:
    std::intptr_t waitable_ = kNone;
};

}  // namespace krt::platform
