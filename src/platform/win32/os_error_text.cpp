// SPDX-License-Identifier: MIT
// The text of a GetLastError() value, for KRTGetLastOsError.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace krt::platform {
namespace {

// The longest prefix of `message` that fits `room` bytes without splitting a double-byte
// character of the system's ANSI code page, in which FormatMessageA writes.
std::size_t WholeCharacters(const char *message, std::size_t length, std::size_t room) {
    std::size_t end = 0;
    while (end < length) {
        const std::size_t step =
            IsDBCSLeadByte(static_cast<BYTE>(message[end])) != FALSE && end + 1 < length ? 2 : 1;
        if (end + step > room) break;
        end += step;
    }
    return end;
}

}  // namespace

void OsErrorText(int code, char *text, std::size_t size) {
    if (text == nullptr || size == 0) return;
    text[0] = '\0';
    if (code == 0) return;
    char buffer[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, buffer,
                                  static_cast<DWORD>(sizeof buffer), nullptr);
    // The system's texts end with a line break and often a full stop before it.
    while (length > 0 &&
           (buffer[length - 1] == '\r' || buffer[length - 1] == '\n' || buffer[length - 1] == ' '))
        --length;
    if (length == 0) {
        const int n = std::snprintf(buffer, sizeof buffer, "Error %d", code);
        length = n > 0 ? static_cast<DWORD>(n) : 0;
    }
    const std::size_t kept = WholeCharacters(buffer, length, size - 1);
    std::memcpy(text, buffer, kept);
    text[kept] = '\0';
}

}  // namespace krt::platform
