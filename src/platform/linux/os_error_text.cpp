// SPDX-License-Identifier: MIT
// The text of an errno value, or of a negative code of the name resolver, for
// KRTGetLastOsError.
#include <netdb.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace krt::platform {
namespace {

// strerror_r comes in two forms: the XSI one returns 0 and fills the buffer, the GNU one
// (what glibc gives C++ programs) returns the text, which may be a constant of its own.
[[maybe_unused]] const char *Chosen(int result, const char *buffer) {
    return result == 0 ? buffer : nullptr;
}
[[maybe_unused]] const char *Chosen(const char *result, const char *) {
    return result;
}

}  // namespace

void OsErrorText(int code, char *text, std::size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    if (code == 0) return;
    char buffer[256] = {};
    // errno values are positive; getaddrinfo's are negative and have texts of their own.
    const char *message =
        code < 0 ? gai_strerror(code) : Chosen(strerror_r(code, buffer, sizeof buffer), buffer);
    if (message == nullptr || *message == '\0') {
        std::snprintf(buffer, sizeof buffer, "Unknown error %d", code);
        message = buffer;
    }
    std::size_t length = std::strlen(message);
    if (length > size - 1) length = size - 1;
    std::memcpy(text, message, length);
    text[length] = '\0';
}

}  // namespace krt::platform
