/* SPDX-License-Identifier: MIT */
// The three links. Each sender wraps one body into a frame and writes it (1 or 0); each
// receiver returns the body of one accepted frame (1 or 0); each open stores a new record
// behind handleOut (0) or fails (negative).
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"
#include "protocol/packet.h"

namespace krt::link {

// Closes an OS handle of a record when it is open, and leaves the field not open.
void CloseField(platform::OsHandle &field);

// Writes one body wrapped into a frame through writeFrame(frame, length), which returns
// whether the frame went out: 1 when it did, 0 when the body did not fit a frame, the handle
// is no module, or the write failed.
template <typename WriteFrame>
int SendWrapped(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body,
                WriteFrame writeFrame) {
    std::uint8_t frame[protocol::kMaxWrappedFrame];
    int frameLength = 0;
    if (protocol::WrapForSend(address, body, frame, &frameLength) == 0) return 0;
    if (protocol::IsNoModule(handle)) return 0;
    return writeFrame(frame, frameLength) ? 1 : 0;
}

// The USB bulk and mass-storage links read a reply frame into a buffer of this many bytes.
inline constexpr int kMaxReplyTransfer = 1024;

// ---- serial ----
int ComOpen(DeviceHandle **handleOut, int comPort, int baudMultiplier, int packetSize);
int ComSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body);
// `body` must hold at least 342 bytes. Up to waitMs for the header and again for the rest,
// and never beyond limitMs in all.
inline constexpr std::uint32_t kNoLimit = 0xFFFFFFFF;
int ComReceive(DeviceHandle *handle, std::uint8_t *body, std::uint32_t waitMs,
               std::uint32_t limitMs = kNoLimit);
// Reads and drops what the module is still sending after an exchange that failed or was
// cancelled: up to the next end packet of a data phase, or until the line has been quiet
// for a byte's read time-out, within waitMs.
enum class DrainOutcome { kEnded, kQuiet, kTimedOut, kLineGone, kCancelled };
DrainOutcome ComDrain(DeviceHandle *handle, std::uint32_t waitMs);
// One byte from the port, or the reason none came: the port's time-out ran out (kNothing), or
// the line is gone (kLineGone: a failed read, errors that cannot be cleared, or a null
// pointer), which ends a receive at once.
enum class ReadOutcome { kByte, kNothing, kLineGone };
ReadOutcome ReadOneByte(platform::OsHandle port, std::uint8_t *byte);
int ComWriteByte(platform::OsHandle port, std::uint8_t byte);

// ---- USB bulk ----
// Present interfaces of the module driver's class, 0..127 (0 where the system has no such
// driver). An open's device index is an enumeration position below this count.
// `listed` (may be null): set to whether the system could list the driver's devices at all.
int UsbCountDevices(bool *listed = nullptr);
int UsbOpen(DeviceHandle **handleOut, int deviceIndex, int packetSize);
int UsbSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body);
// Reads one transfer of up to replySize (at most 1024) bytes; `body` must hold replySize - 8.
int UsbReceive(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs);
// Raw data and images (see raw_data.h): 0, -4 when the control request failed, -1 when an
// earlier part of an image failed, or the bulk result 1, 4, 7 or 16.
int UsbWriteData(DeviceHandle *handle, const std::uint8_t *data, int count);
// A read succeeds at the first ReadFile that does, with however many bytes the module sent;
// on success *received (when not null) is that count, never more than asked for (for an
// image, what both halves brought); a failed read leaves it alone.
int UsbReadData(DeviceHandle *handle, std::uint8_t *data, int count, std::uint32_t waitMs,
                int *received = nullptr);
int UsbReadImage(DeviceHandle *handle, std::uint8_t *image, int count, int *received = nullptr);
int UsbWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count);

// ---- mass storage ----
// 0 when the open volume or disk answers the identify command with "U3", else 1.
int UDiskProbe(platform::OsHandle device);
// The drive letters (C..Z, as character codes) behind which a module answers, in
// alphabetical order, into letters[0..23] unless null; returns how many, 0 to 24.
int UDiskGetNum(int *letters);
// Device index n: the (n+1)-th answering drive letter, else the (n+1)-th answering disk of
// the disk interface class. 0 with the new record stored, -1 with nothing stored.
int UDiskOpen(DeviceHandle **handleOut, int deviceIndex, int packetSize);
// `timeout` is the wait in milliseconds (raised to 2000).
int UDiskSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body,
              std::uint32_t timeout);
// Reads up to replySize (0..1024) bytes. `body` must hold kBufferSize (350) bytes; a frame
// whose body would not fit is refused.
int UDiskReceive(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs);
// Raw data and images (see raw_data.h): 0 when the pass-through request succeeded, else 1
// (also for an invalid handle, a negative count or a null buffer with bytes to move). A
// read's *count receives the count the system reports, never more than was asked for.
int UDiskWriteData(DeviceHandle *handle, const std::uint8_t *data, int count, std::uint32_t waitMs);
int UDiskReadData(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs);
int UDiskWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count);
int UDiskReadImage(DeviceHandle *handle, std::uint8_t *image, int count);

}  // namespace krt::link
