/* SPDX-License-Identifier: MIT */
#pragma once

#include <cstdint>

namespace krt::sim {

// The output baud rate of the terminal `fd`, any rate (termios2); 0 when unknown.
std::uint32_t TerminalBaud(int fd);

}  // namespace krt::sim
