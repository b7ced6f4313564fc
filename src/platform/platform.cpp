// SPDX-License-Identifier: MIT
#include "platform/platform.h"

#ifndef _WIN32
#include <cerrno>
#endif

namespace krt::platform {
namespace {
Platform *g_active = nullptr;
// Plain values: the DLL's thread_local storage must need no destructor.
thread_local int t_lastOsError = 0;
thread_local const char *t_lastLibraryText = nullptr;
}  // namespace

#ifdef _WIN32
const int kInvalidArgumentCode = 87;  // ERROR_INVALID_PARAMETER
const int kNotConnectedCode = 1167;   // ERROR_DEVICE_NOT_CONNECTED
#else
const int kInvalidArgumentCode = EINVAL;
const int kNotConnectedCode = ENODEV;
#endif

void SetLastOsError(int code) {
    t_lastOsError = code;
    t_lastLibraryText = nullptr;
}

void SetLastLibraryError(int code, const char *text) {
    t_lastOsError = code;
    t_lastLibraryText = text;
}

const char *LastLibraryText() {
    return t_lastLibraryText;
}

int LastOsError() {
    return t_lastOsError;
}

Platform &Active() {
    return g_active != nullptr ? *g_active : Native();
}

void Install(Platform *platform) {
    g_active = platform;
}

bool Platform::SerialWrite(OsHandle port, const std::uint8_t *data, std::uint32_t size,
                           std::uint32_t *count) {
    *count = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        std::uint32_t one = 0;
        // A failed call ends the frame at once, with *count left at the bytes written before it.
        if (!SerialWriteByte(port, data[i], &one)) return false;
        // A byte that was not taken ends the frame without failure: if the third of 5 bytes times
        // out, the result is true with *count 2.
        if (one != 1) return true;
        ++*count;
    }
    return true;
}

void Platform::SerialSetCancel(OsHandle, const CancelEvent *) {}

bool Platform::SerialPauseAfterSent(OsHandle, std::uint32_t ms, const CancelEvent *cancel) {
    return SleepUnlessCancelled(ms, cancel);
}

bool Platform::SleepUnlessCancelled(std::uint32_t ms, const CancelEvent *) {
    Sleep(ms);
    return true;
}

// The painting group is below the platform interface: the interface hands out a painting,
// and the painting's bodies know nothing of the interface.
Painting &Platform::Paint() {
    return NativePainting();
}

WaitResult Platform::WaitForEventUnlessCancelled(OsHandle event, const CancelEvent *,
                                                 std::uint32_t ms) {
    return WaitForEvent(event, ms);
}

// ---- storage: a system without it has no drives, disks or pass-through ----
std::uint32_t Platform::StorageDriveType(const char *) {
    return kDriveNoRootDir;
}
OsHandle Platform::StorageOpen(const char *) {
    return kInvalidHandle;
}
bool Platform::ScsiPassThroughDirect(OsHandle, ScsiRequest &request) {
    // Cleared even though the request fails, so an old count is not mistaken for data moved.
    request.transferred = 0;
    return false;
}

}  // namespace krt::platform
