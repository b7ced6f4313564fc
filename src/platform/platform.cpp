// SPDX-License-Identifier: MIT
#include "platform/platform.h"

namespace krt::platform {
namespace {
Platform *g_active = nullptr;
thread_local int t_lastOsError = 0;
}  // namespace

void SetLastOsError(int code) {
    t_lastOsError = code;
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

// ---- storage: a system without it has no drives, disks or pass-through ----
std::uint32_t Platform::StorageDriveType(const char *) {
    return kDriveNoRootDir;
}
OsHandle Platform::StorageOpen(const char *) {
    return kInvalidHandle;
}
bool Platform::ScsiPassThroughDirect(OsHandle, ScsiRequest &request) {
    request.transferred = 0;
    return false;
}

}  // namespace krt::platform
