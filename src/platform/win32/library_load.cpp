// SPDX-License-Identifier: MIT
#include "platform/win32/library_load.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace krt::platform {

// Hands a fresh event to the caller, which alone then holds its handle.
OsHandle CreateUsbIoEvent() {
    return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

}  // namespace krt::platform
