// SPDX-License-Identifier: MIT
// The cancel signal on Windows: a manual-reset event that the waits of a handle include.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include "platform/cancel_event.h"

namespace krt::platform {
namespace {

HANDLE EventOf(std::intptr_t waitable) {
    return reinterpret_cast<HANDLE>(waitable);
}

}  // namespace

bool CancelEvent::Open() noexcept {
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    waitable_ = event == nullptr ? kNone : reinterpret_cast<std::intptr_t>(event);
    return event != nullptr;
}

void CancelEvent::Close() noexcept {
    if (waitable_ != kNone) CloseHandle(EventOf(waitable_));
    waitable_ = kNone;
}

void CancelEvent::RaiseFor(std::uint32_t call) noexcept {
    if (TakeTarget(call) && waitable_ != kNone) SetEvent(EventOf(waitable_));
}

void CancelEvent::Reset() const noexcept {
    if (waitable_ != kNone) ResetEvent(EventOf(waitable_));
}

bool CancelEvent::Absorb() const noexcept {
    if (Requested()) return true;
    Reset();
    return Requested();
}

}  // namespace krt::platform
