// SPDX-License-Identifier: MIT
// Exported entry points: the library's version and the reason of the last failure.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "krt.h"
#include "platform/platform.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetVersion(void) noexcept {
    return KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH;
}

KRT_EXPORT int KRT_API KRTGetLastOsError(char *text, int size) noexcept {
    const int code = krt::platform::LastOsError();
    if (size <= 0 || text == nullptr) return code;
    if (const char *reason = krt::platform::LastLibraryText(); reason != nullptr) {
        // The library's own reason, in ASCII: cut anywhere.
        const std::size_t length =
            std::min(std::strlen(reason), static_cast<std::size_t>(size) - 1);
        std::memcpy(text, reason, length);
        text[length] = '\0';
        return code;
    }
    krt::platform::OsErrorText(code, text, static_cast<std::size_t>(size));
    return code;
}

}  // extern "C"
