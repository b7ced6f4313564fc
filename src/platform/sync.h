// SPDX-License-Identifier: MIT
// The library's lock and its yield. On Windows they are the system's own (a CRITICAL_SECTION,
// SwitchToThread), because krt.dll is linked with the compiler's Win32 thread runtime, which
// has neither std::mutex nor std::thread: code of the library uses these in their place, and
// thread_local only for types without a destructor (see library/dll_runtime_win32.cpp). On
// Linux they are std::mutex and std::this_thread::yield.
#pragma once

#ifndef _WIN32
#include <mutex>
#endif

namespace krt::platform {

// A non-recursive lock, used through Lock (or any lock_guard-style wrapper).
class Mutex {
public:
    Mutex() noexcept;
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    void lock() noexcept;
    void unlock() noexcept;

private:
#ifdef _WIN32
    // Room for the CRITICAL_SECTION (24 bytes on 32-bit Windows, 40 on 64-bit), so that this
    // header needs no windows.h; sync.cpp checks the size.
    alignas(void *) unsigned char section_[5 * sizeof(void *) + 4 + 4];
#else
    std::mutex mutex_;
#endif
};

// Holds a Mutex for its scope.
class Lock {
public:
    explicit Lock(Mutex &mutex) noexcept : mutex_(mutex) { mutex_.lock(); }
    ~Lock() { mutex_.unlock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;

private:
    Mutex &mutex_;
};

// Gives the rest of the calling thread's time slice to another thread that is ready to run.
void YieldThread() noexcept;

}  // namespace krt::platform
