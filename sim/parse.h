/* SPDX-License-Identifier: MIT */
// The simulator's readers of text: numbers, hexadecimal bytes and the fault notation, shared
// by its command line and its control line. Each takes the whole text or refuses it: no
// sign, no spaces, no prefix, nothing after the value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fault.h"

namespace krt::sim {

// A decimal number of digits alone, from `min` to `max` (both at least 0); false otherwise.
bool ParseDecimal(const std::string &text, long min, long max, long &value);

// Pairs of hexadecimal digits ("0055EF") appended to `out`; false for anything else (out is
// then left as it was).
bool ParseHexBytes(const std::string &text, std::vector<std::uint8_t> &out);

// Reads the fault notation (control.h); false when `text` is not one.
bool ParseFaultText(const std::string &text, Fault &fault);

}  // namespace krt::sim
