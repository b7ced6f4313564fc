// SPDX-License-Identifier: MIT
// The serial link: one framed packet per send or receive. A frame goes out in one write (the
// platform keeps it at the speed of the wire) and comes in a byte per read, which the
// platform serves from what it read ahead. Waits are measured here with the tick counter; the
// port's own time-outs only bound each byte. Every turn of a wait looks at the handle's
// cancel, and the platform's waits watch its signal, so a cancel ends a wait at once.
#include <cstddef>

#include "link/links.h"
#include "link/operations.h"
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
// A drain ends once the line has been quiet this long: one byte's read time-out.
inline constexpr std::uint32_t kQuietMs = kByteTimeoutMs;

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
    // Neither is an error of the system, but KRTGetLastOsError tells it all the same.
    if (comPort < kFirstPort || comPort > kLastPort) {
        platform::SetLastLibraryError(platform::kInvalidArgumentCode,
                                      "the COM port number is outside 1..16, the ports the "
                                      "library opens (KRTSetComPortName maps any name to one of "
                                      "them): nothing was opened (no error of the system)");
        return -1;
    }
    // A multiplier below 1 names no baud rate (as a 32-bit product it would be a huge one);
    // refused before the port is touched, so no system is left to guess what it meant.
    if (baudMultiplier < 1) {
        platform::SetLastLibraryError(platform::kInvalidArgumentCode,
                                      "the baud multiplier is below 1 (the baud rate is 9600 "
                                      "times it): nothing was opened (no error of the system)");
        return -1;
    }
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
    Os().SerialSetCancel(port, &record->cancel);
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
    if (protocol::StopForCancel(handle)) return 0;
    const auto length = static_cast<std::uint32_t>(frameLength);
    std::uint32_t written = 0;
    const bool ok = Os().SerialWrite(port, frame, length, &written);
    if (ok && written == length) {
        // The trace tells what went out: a frame once the line took all of it. One cut short
        // (by a cancel, or a line that refused a byte) never reached the module as a frame.
        protocol::Trace(handle, KRT_TRACE_SENT, frame, frameLength);
        return 1;
    }
    if (written > 0 && written < length) {
        handle->frameCut = true;
        handle->frameCutAt = Os().TickCount();
    }
    // A frame cut short by a cancel; any other short write is the line refusing a byte.
    protocol::StopForCancel(handle);
    return 0;
}

namespace {

// The end of a receive: the wait (from t, per part) or the overall limit, whichever is first.
bool Expired(std::uint32_t start, std::uint32_t waitMs, std::uint32_t begun,
             std::uint32_t limitMs) {
    const std::uint32_t now = Os().TickCount();
    return now - start > waitMs || now - begun > limitMs;
}

// A receive that ends because the line is gone: nothing will come, however long one waits.
int LineGone(DeviceHandle *handle) {
    handle->lineGone = true;
    return 0;
}

}  // namespace

int ComReceive(DeviceHandle *handle, std::uint8_t *body, std::uint32_t waitMs,
               std::uint32_t limitMs) {
    if (body == nullptr) return 0;
    const OsHandle port = handle->hDevice;
    handle->lineGone = false;
    handle->frameRefused = false;
    if (!Os().SerialClearErrors(port)) return LineGone(handle);

    // Header search: a sliding window of the last nine bytes; the frame starts when EF 01
    // stand at its front, that is once header, address, identifier and length have arrived.
    std::uint8_t window[kHeaderLength] = {};
    const std::uint32_t t0 = Os().TickCount();
    for (;;) {
        if (protocol::StopForCancel(handle)) return 0;
        std::uint8_t byte = 0;
        const ReadOutcome got = ReadOneByte(port, &byte);
        // A line that is gone will bring no frame however long we wait.
        if (got == ReadOutcome::kLineGone) return LineGone(handle);
        if (got == ReadOutcome::kByte) {
            for (int i = 0; i + 1 < kHeaderLength; ++i) window[i] = window[i + 1];
            window[kHeaderLength - 1] = byte;
            if (window[0] == 0xEF && window[1] == 0x01) break;
        }
        // A cancel raised during the last read wins over the wait that ran out with it.
        if (protocol::StopForCancel(handle)) return 0;
        if (Expired(t0, waitMs, t0, limitMs)) {
            Os().SerialClearErrors(port);
            return 0;
        }
    }

    std::uint8_t frame[kMaxFrameLength];
    for (int i = 0; i < kHeaderLength; ++i) frame[i] = window[i];
    int count = kHeaderLength;
    const int lengthField = window[7] * 256 + window[8];
    // Longer than any frame the unwrap accepts. Its remaining bytes stay in the port, where
    // the purge of the next send (or the drain of a failed data phase) drops them; reading
    // them here would only add to the wait. The trace shows the header that claimed it.
    if (lengthField + kHeaderLength > kMaxFrameLength) {
        protocol::Trace(handle, KRT_TRACE_RECEIVED, frame, count);
        return 0;
    }

    const std::uint32_t t1 = Os().TickCount();
    for (;;) {
        if (protocol::StopForCancel(handle)) return 0;
        std::uint8_t byte = 0;
        const ReadOutcome got = ReadOneByte(port, &byte);
        if (got == ReadOutcome::kLineGone) return LineGone(handle);
        if (got == ReadOutcome::kByte) {
            if (count < kMaxFrameLength) frame[count] = byte;
            ++count;
            if (lengthField > 0 && count == lengthField + kHeaderLength) {
                // Also a frame that fails its checks: the trace shows what the module said.
                protocol::Trace(handle, KRT_TRACE_RECEIVED, frame, count);
                int bodyLength = 0;
                if (protocol::UnwrapFrameChecked(frame, count, body, &bodyLength) != 0) return 1;
                handle->frameRefused = true;  // whole, so nothing of it is still to come
                return 0;
            }
        }
        if (protocol::StopForCancel(handle)) return 0;
        if (Expired(t1, waitMs, t0, limitMs)) {
            Os().SerialClearErrors(port);
            return 0;
        }
    }
}

DrainOutcome ComDrain(DeviceHandle *handle, std::uint32_t waitMs) {
    const OsHandle port = handle->hDevice;
    const std::uint32_t start = Os().TickCount();
    // The same window as the receive's header search, to see an end packet go by. Once one
    // is seen, its rest is read and the drain is over unless its checksum says it was data
    // that only looked like a header.
    std::uint8_t frame[kMaxFrameLength] = {};
    int count = 0;
    int wanted = 0;  // bytes of the end packet being read, 0 while looking for one
    std::uint32_t lastByte = start;
    for (;;) {
        if (protocol::StopForCancel(handle)) return DrainOutcome::kCancelled;
        std::uint8_t byte = 0;
        const ReadOutcome got = ReadOneByte(port, &byte);
        if (got == ReadOutcome::kLineGone) return DrainOutcome::kLineGone;
        const std::uint32_t now = Os().TickCount();
        if (got == ReadOutcome::kByte) {
            lastByte = now;
            if (wanted == 0) {
                if (count == kHeaderLength) {
                    for (int i = 0; i + 1 < kHeaderLength; ++i) frame[i] = frame[i + 1];
                    count = kHeaderLength - 1;
                }
                frame[count++] = byte;
                if (count == kHeaderLength && frame[0] == 0xEF && frame[1] == 0x01 &&
                    frame[6] == protocol::PID_END) {
                    const int length = frame[7] * 256 + frame[8];
                    if (length > 0 && length + kHeaderLength <= kMaxFrameLength)
                        wanted = length + kHeaderLength;
                }
            } else {
                frame[count++] = byte;
                if (count == wanted) {
                    std::uint8_t body[kMaxFrameLength];
                    int bodyLength = 0;
                    if (protocol::UnwrapFrameChecked(frame, count, body, &bodyLength) != 0)
                        return DrainOutcome::kEnded;
                    wanted = 0;
                    count = 0;
                }
            }
        } else if (now - lastByte >= kQuietMs) {
            return protocol::StopForCancel(handle) ? DrainOutcome::kCancelled
                                                   : DrainOutcome::kQuiet;
        }
        if (now - start > waitMs)
            return protocol::StopForCancel(handle) ? DrainOutcome::kCancelled
                                                   : DrainOutcome::kTimedOut;
    }
}

namespace {

int OpenSerial(DeviceHandle **handleOut, const OpenRequest &request) {
    return ComOpen(handleOut, request.comPort, request.baudMultiplier, request.packetSize);
}

// The serial receive reads until its frame is complete: the transfer size means nothing here.
int ReceiveSerial(DeviceHandle *handle, std::uint8_t *body, int, std::uint32_t waitMs,
                  std::uint32_t limitMs) {
    return ComReceive(handle, body, waitMs, limitMs);
}

void DrainSerial(DeviceHandle *handle, std::uint32_t waitMs) {
    ComDrain(handle, waitMs);
}

void CloseSerial(DeviceHandle *handle) {
    CloseField(handle->hDevice);
}

}  // namespace

// Data phases go in data packets, acknowledged by the module: no raw data operations.
const Operations kSerialLink = {
    .deviceType = DEVICE_COM,
    .open = OpenSerial,
    .send = ComSend,
    .receive = ReceiveSerial,
    .drain = DrainSerial,
    .readData = nullptr,
    .writeData = nullptr,
    .readImage = nullptr,
    .writeImage = nullptr,
    .close = CloseSerial,
};

}  // namespace krt::link
