/* SPDX-License-Identifier: MIT */
// The cancel signal of one device handle: a waitable system object that every wait of a link
// watches beside what it waits for (the port, a driver's event, the clock of a pause), so
// that KRTCancel ends the wait at once instead of at its time-out. Linux: an eventfd polled
// beside the port's descriptor. Windows: a manual-reset event in the wait.
//
// It is always the system's own object, also while the fake platform is installed: raising
// it must stay async-signal-safe, which no recording fake is.
#pragma once

#include <atomic>
#include <cstdint>

namespace krt::platform {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

class CancelEvent {
public:
    // What Waitable() gives when no object is open.
    static constexpr std::intptr_t kNone = -1;

    // Creates the object, not signalled; false when the system gives none (waits then end only
    // at their own time-outs, and the links still see the request between their steps).
    bool Open() noexcept;
    // Closes the object. No Raise may run at the same time (the handle's close waits for them).
    void Close() noexcept;

    // Numbers the call that starts now on the handle (the outermost one): a request is
    // honoured only by the call whose number it saw, so a cancel that was preempted between
    // reading the number and raising the signal never ends a later call. Only the calling
    // thread calls these two.
    void BeginCall() noexcept {
        next_ = next_ + 1 == 0 ? 1 : next_ + 1;  // 0 stands for no call
        current_.store(next_, std::memory_order_release);
    }
    void EndCall() noexcept { current_.store(0, std::memory_order_release); }

    // Asks the call in progress, if any, to end: stores the request for its number, then
    // signals the object. Async-signal-safe on POSIX (lock-free loads and stores and one
    // write(2)); any thread on Windows. Raise() is RaiseFor(CurrentCall()) in one go; a
    // caller preempted between the two halves asks only for the call it saw.
    void Raise() noexcept { RaiseFor(CurrentCall()); }
    void RaiseFor(std::uint32_t call) noexcept;
    std::uint32_t CurrentCall() const noexcept { return current_.load(std::memory_order_acquire); }
    // Whether a request stands for the call in progress; cheap enough for every turn of a
    // wait loop.
    bool Requested() const noexcept {
        const std::uint32_t call = current_.load(std::memory_order_acquire);
        return call != 0 && target_.load(std::memory_order_acquire) == call;
    }
    // Withdraws any request, with no system call. The object may stay signalled: a wait that
    // finds it signalled with no request standing calls Absorb and goes on waiting.
    void Withdraw() noexcept { target_.store(0, std::memory_order_release); }
    // For a wait that found the object signalled: true when a request stands (the wait ends);
    // otherwise the signal is left over from a request withdrawn since, or meant for an
    // earlier call, and is taken back (false, the wait goes on). A request raised meanwhile is
    // never lost: it is stored before its signal.
    bool Absorb() const noexcept;

    // The eventfd (Linux) or the event HANDLE (Windows) as an integer, or kNone.
    std::intptr_t Waitable() const noexcept { return waitable_; }

private:
    // Back to not signalled.
    void Reset() const noexcept;

    // Whether there is a call to end; stores the request for it.
    bool TakeTarget(std::uint32_t call) noexcept {
        if (call == 0) return false;
        target_.store(call, std::memory_order_release);
        return true;
    }

    std::intptr_t waitable_ = kNone;
    std::atomic<std::uint32_t> current_{0};  // the number of the call in progress, 0: none
    std::atomic<std::uint32_t> target_{0};   // the number of the call a request is for
    std::uint32_t next_ = 0;                 // the calling thread's: the last number given
};

}  // namespace krt::platform
