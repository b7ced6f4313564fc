#include "platform/platform.h"

namespace krt::platform {
namespace {
Platform *g_active = nullptr;
}

Platform &Active() {
    return g_active != nullptr ? *g_active : Native();
}

void Install(Platform *platform) {
    g_active = platform;
}

}  // namespace krt::platform
