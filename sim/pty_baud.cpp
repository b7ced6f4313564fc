// SPDX-License-Identifier: MIT
// Apart from the rest: <asm/termbits.h> clashes with <termios.h>.
#include "pty_baud.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace krt::sim {

std::uint32_t TerminalBaud(int fd) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace krt::sim
