// SPDX-License-Identifier: MIT
#include "platform/sync.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <new>
#else
#include <thread>
#endif

namespace krt::platform {

#ifdef _WIN32

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(Mutex) &&
              alignof(CRITICAL_SECTION) <= alignof(void *));

namespace {
CRITICAL_SECTION *Section(unsigned char *storage) {
    return std::launder(reinterpret_cast<CRITICAL_SECTION *>(storage));
}
}  // namespace

// InitializeCriticalSection cannot fail from Windows Vista on; on XP it raises an exception
// only when memory is exhausted at once.
Mutex::Mutex() noexcept {
    InitializeCriticalSection(new (section_) CRITICAL_SECTION);
}

Mutex::~Mutex() {
    DeleteCriticalSection(Section(section_));
}

void Mutex::lock() noexcept {
    EnterCriticalSection(Section(section_));
}

void Mutex::unlock() noexcept {
    LeaveCriticalSection(Section(section_));
}

void YieldThread() noexcept {
    if (!SwitchToThread()) Sleep(0);
}

#else

Mutex::Mutex() noexcept = default;
Mutex::~Mutex() = default;

void Mutex::lock() noexcept {
    // std::mutex::lock throws only for a deadlock it detects or a lock already held.
    mutex_.lock();
}

void Mutex::unlock() noexcept {
    mutex_.unlock();
}

void YieldThread() noexcept {
    std::this_thread::yield();
}

#endif

}  // namespace krt::platform
