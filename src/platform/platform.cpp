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

}  // namespace krt::platform
