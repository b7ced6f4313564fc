// SPDX-License-Identifier: MIT
// GetTickCount64 for Windows XP. The C++ runtime inside krt.dll (libstdc++ over winpthreads,
// linked statically) times its waits with GetTickCount64, which kernel32 exports only from
// Vista on: imported, it would stop the DLL from loading on XP. The runtime calls the function
// through its import pointer, __imp_GetTickCount64, so the DLL defines that pointer itself and
// the linker takes it in place of kernel32's import: it points to TickCount64, which asks
// kernel32 for GetTickCount64 by name at run time and extends GetTickCount where there is none.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <cstdint>

#include "platform/win32/tick_count64.h"

namespace krt::platform::win32 {
namespace {

using TickCount64Function = ULONGLONG(WINAPI *)();

// Namespace-scope atomics, initialised before any code runs: the runtime's condition variables
// call in here, so nothing here may use a function-local static, whose guard waits on one.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
std::atomic<std::uint64_t> g_lastExtended{0};
// Null until the first call has looked; then the system's function or Extended.
std::atomic<TickCount64Function> g_function{nullptr};

ULONGLONG WINAPI Extended() {
    return ExtendedTickCount();
}

ULONGLONG WINAPI TickCount64Entry() {
    return TickCount64();
}

}  // namespace

// The count is read after the last extended one, so it is never older than the count that
// one came from: a count below it has wrapped.
std::uint64_t ExtendedTickCount() {
    std::uint64_t last = g_lastExtended.load();
    for (;;) {
        const std::uint64_t now = ExtendTickCount(GetTickCount(), last);
        if (now == last || g_lastExtended.compare_exchange_weak(last, now)) return now;
    }
}

std::uint64_t TickCount64() {
    TickCount64Function function = g_function.load();
    if (function == nullptr) {
        const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
        function = kernel32 == nullptr
                       ? nullptr
                       : reinterpret_cast<TickCount64Function>(
                             reinterpret_cast<void *>(GetProcAddress(kernel32, "GetTickCount64")));
        if (function == nullptr) function = &Extended;
        g_function.store(function);
    }
    return function();
}

}  // namespace krt::platform::win32

// The import pointer the runtime's objects refer to, by its decorated name on i686.
#if defined(__i386__)
#define KRT_GETTICKCOUNT64_IMPORT "__imp__GetTickCount64@0"
#else
#define KRT_GETTICKCOUNT64_IMPORT "__imp_GetTickCount64"
#endif
extern "C" {
ULONGLONG(WINAPI *krt_GetTickCount64Import)
() __asm__(KRT_GETTICKCOUNT64_IMPORT) = &krt::platform::win32::TickCount64Entry;
}
