// SPDX-License-Identifier: MIT
// Exported entry points: the library's version and the reason of the last failure.
#include <cstddef>

#include "krt.h"
#include "platform/platform.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetVersion(void) noexcept {
    return KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH;
}

KRT_EXPORT int KRT_API KRTGetLastOsError(char *text, int size) noexcept {
    const int code = krt::platform::LastOsError();
    if (size > 0) krt::platform::OsErrorText(code, text, static_cast<std::size_t>(size));
    return code;
}

}  // extern "C"
