// SPDX-License-Identifier: MIT
#include "platform/linux/serial_termios.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace krt::platform::posix {
namespace {

// Reads and writes a terminal's line settings through the kernel's termios2 requests. Both
// directions translate between the flag bits of c_cflag and the plain numbers of SerialState. A
// change starts from the terminal's present settings, so control characters and flags it does not
// touch survive. A failed ioctl is noted as the OS error before false is returned.
struct StandardRate {
    std::uint32_t baud;
    tcflag_t code;
};

// The rates a terminal knows by name; any other goes through BOTHER with the number itself.
constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// A system call's success, with errno noted as the thread's last OS error when it failed.
bool Noted(bool ok) {
    if (!ok) NoteOsError();
    return ok;
}

// 9600 gives B9600; 250000 is not in the table and gives BOTHER, which makes the kernel take the
// rate from c_ospeed.
tcflag_t RateCode(std::uint32_t baud) {
    for (const StandardRate &rate : kStandardRates)
        if (rate.baud == baud) return rate.code;
    return BOTHER;
}

}  // namespace

bool GetSerialState(int fd, SerialState *state) {
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        NoteOsError();
        return false;
    }
    // The kernel keeps the rate here as a number, so a named rate needs no decoding from the CBAUD
    // bits.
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
    // 0 is none, 1 odd, 2 even; PARODD has a meaning for parity only while PARENB is set.
    state->parity = (tio.c_cflag & PARENB) == 0 ? 0 : ((tio.c_cflag & PARODD) != 0 ? 1 : 2);
    state->stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 0;
    return true;
}

bool SetSerialState(int fd, const SerialState &state) {
    if (state.baudRate == 0) return false;  // speed 0 would hang the line up
    struct termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0) {
        NoteOsError();
        return false;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // Size and speed are multi-bit codes, so the old ones must be cleared before new ones are ORed
    // in, or the two would mix.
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
    // Both 1 and 2 set two stop bits, and GetSerialState then reports 2.
    if (state.stopBits != 0) tio.c_cflag |= CSTOPB;
    // The input speed follows the output speed (input code 0).
    tio.c_cflag |= CLOCAL | CREAD | RateCode(state.baudRate);
    tio.c_ispeed = state.baudRate;
    tio.c_ospeed = state.baudRate;
    // A blocking read waits for at least one byte, with no timer.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    // TCSETS2 takes effect at once, without draining output or discarding input.
    return Noted(ioctl(fd, TCSETS2, &tio) == 0);
}

bool FlushInput(int fd) {
    // TCIFLUSH leaves output still waiting to be sent alone.
    return Noted(ioctl(fd, TCFLSH, TCIFLUSH) == 0);
}

}  // namespace krt::platform::posix
