/*
 * Reads and writes a serial line's speed and framing through the kernel's termios2 ioctls, where
 * the baud rate is a plain number; both directions use the same parity and stop-bit codes, so a
 * state that was read can be written back.
 */
#include "platform/posix/serial_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace krt::platform::posix {

bool GetSerialState(int fd, SerialState *state) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    state->baudRate = tio.c_ospeed;
    switch (tio.c_cflag & CSIZE) {
        case CS5:
            state->byteSize = 5;
            break;
        case CS6:
            state->byteSize = 6;
            break;
        case CS7:
            state->byteSize = 7;
            break;
        default:
            state->byteSize = 8;
            break;
    }
    // PARODD counts only while PARENB is set: 0 is none, 1 odd, 2 even.
    state->parity = (tio.c_cflag & PARENB) == 0 ? 0 : ((tio.c_cflag & PARODD) != 0 ? 1 : 2);
    state->stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
    return true;
}

bool SetSerialState(int fd, const SerialState &state) {
    if (state.baudRate == 0) return false;  // speed 0 would hang the line up
    struct termios2 tio {};
    // Start from the current settings so that flags not touched below keep their values.
    if (ioctl(fd, TCGETS2, &tio) != 0) return false;
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Clear the fields before the ORs below: CS5 is zero, so an old CS8 would otherwise survive
    // it.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | CRTSCTS |
                                          (CBAUD << IBSHIFT));
    switch (state.byteSize) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }
    if (state.parity == 1) tio.c_cflag |= PARENB | PARODD;
    if (state.parity == 2) tio.c_cflag |= PARENB;
    if (state.stopBits != 0) tio.c_cflag |= CSTOPB;
    // BOTHER makes the kernel take the speeds from c_ispeed and c_ospeed; CLOCAL ignores the modem
    // control lines.
    tio.c_cflag |= CLOCAL | CREAD | BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = state.baudRate;
    tio.c_ospeed = state.baudRate;
    // A blocking read waits for one byte, with no timeout.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    return ioctl(fd, TCSETS2, &tio) == 0;
}

// Drops bytes received but not yet read; queued output stays.
bool FlushInput(int fd) {
    return ioctl(fd, TCFLSH, TCIFLUSH) == 0;
}

}  // namespace krt::platform::posix
