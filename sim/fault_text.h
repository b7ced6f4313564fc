/* SPDX-License-Identifier: MIT */
// The text notation of faults and of the numbers and bytes in it, shared by the program's
// options and the control line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"

namespace krt::sim {

// A decimal number without sign (at most 9 digits), or false.
bool ParseCount(const std::string &text, long &value);

// Reads the fault notation; false when `text` is not one.
bool ParseFaultText(const std::string &text, Fault &fault);

// Pairs of hexadecimal digits ("0055EF") appended to `out`; false for anything else.
bool ParseHexBytes(const std::string &text, std::vector<std::uint8_t> &out);

}  // namespace krt::sim
