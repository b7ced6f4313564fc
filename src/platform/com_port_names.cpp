// SPDX-License-Identifier: MIT
#include "platform/com_port_names.h"

#include <cstring>

#include "settings/process_values.h"

namespace krt::platform {

// Turns a port name into its number and looks up the path set for that port. MappedComPortPath
// takes the number from ComPortNumber, where 0 means no port, and uses number minus one as the
// index into Process().comPortPaths.
int ComPortNumber(const char *name) {
    if (name == nullptr) return 0;
    const char *digits = nullptr;
    if (std::strncmp(name, "\\\\.\\COM", 7) == 0)
        digits = name + 7;
    else if (std::strncmp(name, "COM", 3) == 0)
        digits = name + 3;
    if (digits == nullptr || digits[0] < '1' || digits[0] > '9') return 0;
    int number = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        // Testing the size before the next digit keeps a long digit string from overflowing:
        // "COM999" stops at 99.
        if (*p < '0' || *p > '9' || number > kComPortCount) return 0;
        number = number * 10 + (*p - '0');
    }
    return number <= kComPortCount ? number : 0;
}

const std::string *MappedComPortPath(const char *name) {
    const int port = ComPortNumber(name);
    if (port == 0) return nullptr;
    const std::string &mapped = Process().comPortPaths[static_cast<std::size_t>(port - 1)];
    return mapped.empty() ? nullptr : &mapped;
}

}  // namespace krt::platform
