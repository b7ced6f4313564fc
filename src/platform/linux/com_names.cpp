// SPDX-License-Identifier: MIT
#include "platform/linux/com_names.h"

#include <cstring>

#include "platform/com_port_names.h"

namespace krt::platform::posix {

std::string ComDevicePath(const char *name) {
    // A mapping is looked up first, so it overrides the default path of that port.
    if (const std::string *mapped = MappedComPortPath(name)) return *mapped;
    const int port = ComPortNumber(name);
    if (port == 0) return name;
    return "/dev/ttyS" + std::to_string(port - 1);
}

std::uint16_t LanguageFromLocale(const char *lcAll, const char *lcMessages, const char *lang) {
    for (const char *value : {lcAll, lcMessages, lang}) {
        // The first non-empty value ends the search whatever it says: "C" in LC_ALL gives 0x0409
        // even when LANG is "zh_CN.UTF-8".
        if (value != nullptr && *value != '\0')
            return std::strncmp(value, "zh_CN", 5) == 0 ? 0x0804 : 0x0409;
    }
    return 0x0409;
}

}  // namespace krt::platform::posix
