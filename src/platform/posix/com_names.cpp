/*
 * Turns Win32 port names into device paths and locale settings into a language code. A valid port
 * number picks its configured path or else a default terminal device. Other names pass through
 * unchanged.
 */
#include "platform/posix/com_names.h"

#include <cstring>

#include "library/process_values.h"

namespace krt::platform::posix {
namespace {

// The port number of "COMn" or "\\.\COMn", 0 for anything else.
int ComPortNumber(const char *name) {
    const char *digits = nullptr;
    if (std::strncmp(name, "\\\\.\\COM", 7) == 0)
        digits = name + 7;
    else if (std::strncmp(name, "COM", 3) == 0)
        digits = name + 3;
    if (digits == nullptr || *digits == '\0' || *digits == '0') return 0;
    int number = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        // Checking the range before multiplying keeps a long digit string from overflowing the
        // int.
        if (*p < '0' || *p > '9' || number > kComPortCount) return 0;
        number = number * 10 + (*p - '0');
    }
    return number <= kComPortCount ? number : 0;
}

}  // namespace

std::string ComDevicePath(const char *name) {
    const int port = ComPortNumber(name);
    if (port == 0) return name;
    const std::string &mapped = Process().comPortPaths[static_cast<std::size_t>(port - 1)];
    // COM3 looks at entry 2 and, when that is empty, becomes /dev/ttyS2.
    if (!mapped.empty()) return mapped;
    return "/dev/ttyS" + std::to_string(port - 1);
}

std::uint16_t LanguageFromLocale(const char *lcAll, const char *lcMessages, const char *lang) {
    for (const char *value : {lcAll, lcMessages, lang}) {
        // The first non-empty value decides, even against a later one: LC_ALL set to C hides a
        // LANG of zh_CN.
        if (value != nullptr && *value != '\0')
            return std::strncmp(value, "zh_CN", 5) == 0 ? 0x0804 : 0x0409;
    }
    return 0x0409;
}

}  // namespace krt::platform::posix
