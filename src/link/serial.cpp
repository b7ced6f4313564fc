// SPDX-License-Identifier: MIT
// The serial link: one framed packet per send or receive, one byte per system call. Waits are
// measured here with the tick counter; the port's own time-outs only bound each byte.
#include <cstddef>

#include "link/links.h"
#include "protocol/packet.h"

namespace krt::link {
namespace {

using platform::OsHandle;
using protocol::kHeaderLength;
using protocol::kMaxFrameLength;

inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 16;
inline constexpr std::uint32_t kBaudUnit = 9600;
inline constexpr std::uint32_t kByteTimeoutMs = 100;

platform::Platform &Os() {
    return platform::Active();
}

// COM1..COM9 by their plain names, COM10..COM16 by the device namespace, which is the only
// way the system opens ports above 9. `comPort` is 1..16 here.
void FormPortName(int comPort, char (&name)[10]) {
    const char *prefix = comPort <= 9 ? "COM" : "\\\\.\\COM";
    std::size_t n = 0;
    for (const char *p = prefix; *p != '\0'; ++p) name[n++] = *p;
    if (comPort >= 10) name[n++] = static_cast<char>('0' + comPort / 10);
    name[n++] = static_cast<char>('0' + comPort % 10);
    name[n] = '\0';
}

}  // namespace

int ComOpen(DeviceHandle **handleOut, int comPort, int baudMultiplier, int packetSize) {
    if (comPort < kFirstPort || comPort > kLastPort) return -1;
    // A multiplier below 1 names no baud rate (as a 32-bit product it would be a huge one);
    // refused before the port is touched, so no system is left to guess what it meant.
    if (baudMultiplier < 1) return -1;
    char name[10];
    FormPortName(comPort, name);
    const OsHandle port = Os().SerialOpen(name);
    if (!platform::IsOpen(port)) return -1;

    Os().SerialPurge(port, platform::kPurgeTxAbort | platform::kPurgeRxAbort);
    Os().SerialPurge(port, platform::kPurgeTxClear | platform::kPurgeRxClear);

    platform::SerialState state;
    if (!Os().SerialGetState(port, &state)) {
        Os().CloseHandle(port);
        return -1;
    }
    state.baudRate = static_cast<std::uint32_t>(baudMultiplier) * kBaudUnit;
    state.byteSize = 8;
    state.parity = 0;
    state.stopBits = 2;
    if (!Os().SerialSetState(port, state)) {
        Os().CloseHandle(port);
        return -1;
    }

    // When the current time-outs cannot be read, the fields the link does not set stay 0:
    // a one-byte read then gives up after exactly the 100 ms set here.
    platform::SerialTimeouts timeouts;
    if (!Os().SerialGetTimeouts(port, &timeouts)) timeouts = platform::SerialTimeouts{};
    timeouts.readTotalMultiplier = kByteTimeoutMs;
    timeouts.writeTotalConstant = kByteTimeoutMs;
    Os().SerialSetTimeouts(port, timeouts);

    DeviceHandle *record = protocol::NewDeviceHandle(DEVICE_COM, packetSize);
    if (record == nullptr) {
        Os().CloseHandle(port);
        return -1;
    }
    record->hDevice = port;
    *handleOut = record;
    Os().SerialClearErrors(port);
    return 0;
}

int ComWriteByte(OsHandle port, std::uint8_t byte) {
    if (port == nullptr) return 0;
    std::uint32_t written = 0;
    const bool ok = Os().SerialWriteByte(port, byte, &written);
    // A write that returns after its time-out with nothing written succeeded as a call but
    // lost the byte: only a byte the system took counts.
    return (ok && written == 1) ? 1 : 0;
}

ReadOutcome ReadOneByte(OsHandle port, std::uint8_t *byte) {
    if (byte == nullptr || port == nullptr) return ReadOutcome::kLineGone;
    *byte = 0;
    if (!Os().SerialClearErrors(port)) return ReadOutcome::kLineGone;
    std::uint32_t read = 0;
    const bool ok = Os().SerialReadByte(port, byte, &read);
    if (ok && read == 1) return ReadOutcome::kByte;
    // A read that fails has met a line that is gone (the platform layer retries what is
    // only transient); a port whose errors cannot be cleared is gone as well.
    if (!Os().SerialClearErrors(port) || !ok) return ReadOutcome::kLineGone;
    return ReadOutcome::kNothing;
}

int ComSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body) {
    if (body == nullptr) return 0;
    const OsHandle port = handle->hDevice;
    // Drops unread bytes of an earlier reply before a new packet goes out.
    Os().SerialPurge(port, platform::kPurgeTxClear | platform::kPurgeRxClear);
    std::uint8_t frame[protocol::kMaxWrappedFrame];
    int frameLength = 0;
    if (protocol::WrapForSend(address, body, frame, &frameLength) == 0) return 0;
    if (!Os().SerialClearErrors(port)) return 0;
    for (int i = 0; i < frameLength; ++i)
        if (ComWriteByte(port, frame[i]) == 0) return 0;
    return 1;
}

int ComReceive(DeviceHandle *handle, std::uint8_t *body, std::uint32_t waitMs) {
    if (body == nullptr) return 0;
    const OsHandle port = handle->hDevice;
    if (!Os().SerialClearErrors(port)) return 0;

    // Header search: a sliding window of the last nine bytes; the frame starts when EF 01
    // stand at its front, that is once header, address, identifier and length have arrived.
    std::uint8_t window[kHeaderLength] = {};
    const std::uint32_t t0 = Os().TickCount();
    for (;;) {
        std::uint8_t byte = 0;
        const ReadOutcome got = ReadOneByte(port, &byte);
        // A line that is gone will bring no frame however long we wait.
        if (got == ReadOutcome::kLineGone) return 0;
        if (got == ReadOutcome::kByte) {
            for (int i = 0; i + 1 < kHeaderLength; ++i) window[i] = window[i + 1];
            window[kHeaderLength - 1] = byte;
            if (window[0] == 0xEF && window[1] == 0x01) break;
        }
        if (Os().TickCount() - t0 > waitMs) {
            Os().SerialClearErrors(port);
            return 0;
        }
    }

    std::uint8_t frame[kMaxFrameLength];
    for (int i = 0; i < kHeaderLength; ++i) frame[i] = window[i];
    int count = kHeaderLength;
    const int lengthField = window[7] * 256 + window[8];
    // Longer than any frame the unwrap accepts. Its remaining bytes stay in the port, where
    // the purge of the next send drops them; reading them here would only add to the wait.
    if (lengthField + kHeaderLength > kMaxFrameLength) return 0;

    const std::uint32_t t1 = Os().TickCount();
    for (;;) {
        std::uint8_t byte = 0;
        const ReadOutcome got = ReadOneByte(port, &byte);
        if (got == ReadOutcome::kLineGone) return 0;
        if (got == ReadOutcome::kByte) {
            if (count < kMaxFrameLength) frame[count] = byte;
            ++count;
            if (lengthField > 0 && count == lengthField + kHeaderLength) {
                int bodyLength = 0;
                return protocol::UnwrapFrameChecked(frame, count, body, &bodyLength);
            }
        }
        if (Os().TickCount() - t1 > waitMs) {
            Os().SerialClearErrors(port);
            return 0;
        }
    }
}

}  // namespace krt::link
