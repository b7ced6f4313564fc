/* SPDX-License-Identifier: MIT */
// termios2 access for any baud rate. Kept apart because <asm/termbits.h>, which defines
// BOTHER and struct termios2, clashes with <termios.h>.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace krt::platform::posix {

// Reads baud rate, byte size, parity and stop bits of the terminal `fd`.
bool GetSerialState(int fd, SerialState *state);
// Puts `fd` in raw mode with the given settings; any baud rate above 0 (BOTHER).
bool SetSerialState(int fd, const SerialState &state);
// Drops input the port received and nobody read yet.
bool FlushInput(int fd);

}  // namespace krt::platform::posix
