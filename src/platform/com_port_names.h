/* SPDX-License-Identifier: MIT */
// The port names the serial link forms, as both platform implementations read them.
#pragma once

#include <string>

namespace krt::platform {

// The port number of "COMn" or "\\.\COMn" (n = 1..16, no leading zero); 0 for any other name.
int ComPortNumber(const char *name);

// The path set with KRTSetComPortName for the port that `name` names, or null when the name is
// no COM port name or no path is set for it.
const std::string *MappedComPortPath(const char *name);

}  // namespace krt::platform
