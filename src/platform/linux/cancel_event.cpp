// SPDX-License-Identifier: MIT
// The cancel signal on Linux: an eventfd. Raising it is one write(2), which a signal handler
// may call; every wait of the handle polls it beside its own descriptor.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/cancel_event.h"

namespace krt::platform {

bool CancelEvent::Open() noexcept {
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    waitable_ = fd < 0 ? kNone : fd;
    return fd >= 0;
}

void CancelEvent::Close() noexcept {
    if (waitable_ != kNone) close(static_cast<int>(waitable_));
    waitable_ = kNone;
}

void CancelEvent::RaiseFor(std::uint32_t call) noexcept {
    if (!TakeTarget(call) || waitable_ == kNone) return;
    const int saved = errno;  // a signal handler must leave errno as it found it
    const std::uint64_t one = 1;
    // A full counter (2^64 - 2 raises) only means it is signalled already.
    while (write(static_cast<int>(waitable_), &one, sizeof one) < 0 && errno == EINTR) {
    }
    errno = saved;
}

void CancelEvent::Reset() const noexcept {
    if (waitable_ == kNone) return;
    std::uint64_t count = 0;
    while (read(static_cast<int>(waitable_), &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool CancelEvent::Absorb() const noexcept {
    if (Requested()) return true;
    Reset();
    return Requested();
}

}  // namespace krt::platform
