// SPDX-License-Identifier: MIT
// The USB bulk link through the module's own driver. The driver publishes one device
// interface per module; its device file takes a vendor control request that announces every
// transfer and its byte count, and two pipe files below it carry the bytes: PIPE01 from host
// to module, PIPE00 back. Command frames, raw data and whole images all move this way; frames
// are built and taken apart by the packet layer, this file only moves them.
//
// Every limit here is held against whatever the driver answers: the device path fits its
// buffer with room for a pipe name, no transfer moves more than the caller's count, and a
// reply frame is taken apart only within the bytes that actually arrived.
#include <cstddef>
#include <cstring>

#include "link/links.h"
#include "link/operations.h"
#include "link/usb_limits.h"
#include "protocol/instructions.h"
#include "protocol/packet.h"
#include "settings/process_values.h"

namespace krt::link {
namespace {

using platform::OsHandle;

platform::Platform &Os() {
    return platform::Active();
}

// The interface class of the module's driver.
constexpr platform::Guid kInterfaceClass{
    0x76228C66, 0x9584, 0x42D3, {0x96, 0x32, 0xEB, 0xAD, 0x0A, 0x23, 0x0D, 0x13}};

constexpr char kPipeOutName[] = "PIPE01";  // host to module
constexpr char kPipeInName[] = "PIPE00";   // module to host
// A backslash and the pipe name after the device path, then the NUL.
constexpr std::size_t kPipeSuffixBytes = 1 + sizeof kPipeOutName;
static_assert(sizeof kPipeOutName == sizeof kPipeInName);

// The vendor request's `request` byte.
constexpr std::uint8_t kRequestFrame = 0;  // a command frame follows
constexpr std::uint8_t kRequestData = 1;   // raw data or an image follows

// How long a failed control request may still complete through the event, where the caller
// gives no wait of its own.
constexpr std::uint32_t kControlWaitMs = 2000;

// The 74-byte input record of the control request; multi-byte fields little-endian.
void FillVendorRequest(std::uint8_t (&record)[kVendorRequestBytes], std::uint8_t request,
                       std::uint32_t byteCount) {
    std::memset(record, 0, sizeof record);
    record[0] = request;
    record[2] = static_cast<std::uint8_t>(byteCount);
    record[3] = static_cast<std::uint8_t>(byteCount >> 8);
    record[6] = 2;  // word6
    record[8] = 1;  // byte8
}

bool ValidBulkCount(std::uint32_t count) {
    return count != 0 && count <= kMaxBulkBytes;
}

// One or more WriteFile calls that together move all `count` bytes. A failed call, and one
// that reports no progress, is repeated without pause until kWriteRetryWindowMs has passed
// since the first failure of the transfer; a call that moves only part of the bytes is followed by
// one for the rest, since the bytes it did not take would otherwise be lost while the write counts
// as done.
int BulkWrite(DeviceHandle *handle, OsHandle pipe, const std::uint8_t *data, std::uint32_t count) {
    if (!platform::IsOpen(pipe)) return kBulkPipeNotOpen;
    if (!ValidBulkCount(count)) return kBulkBadCount;
    std::uint32_t sent = 0;
    bool failing = false;
    std::uint32_t start = 0;
    for (;;) {
        std::uint32_t done = 0;
        const bool ok = Os().WriteDeviceFile(pipe, data + sent, count - sent, &done);
        if (ok && done >= count - sent) return kBulkOk;
        // Progress does not restart the window: however the driver mixes partial writes and
        // failures, the transfer ends within the window after its first failure.
        if (ok && done > 0) {
            sent += done;
            continue;
        }
        if (!failing) {
            failing = true;
            start = Os().TickCount();
        }
        if (Os().TickCount() - start >= kWriteRetryWindowMs) return kBulkWriteTimedOut;
        // A cancel ends the retries between two attempts.
        if (protocol::StopForCancel(handle)) return kBulkWriteTimedOut;
    }
}

// Up to kReadAttempts ReadFile calls in a row, without pause; the first that succeeds ends
// the transfer. A module that sends fewer bytes than asked for ends its transfer so, and such
// a read is success too: a reply frame is shorter than the count asked for as a rule.
// *received is the byte count that arrived, never more than asked for (a driver that reports
// more is not believed), 0 when nothing did. A cancel ends the attempts between two reads.
int BulkRead(DeviceHandle *handle, OsHandle pipe, std::uint8_t *data, std::uint32_t count,
             std::uint32_t *received) {
    *received = 0;
    if (!platform::IsOpen(pipe)) return kBulkPipeNotOpen;
    if (!ValidBulkCount(count)) return kBulkBadCount;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (attempt > 0 && protocol::StopForCancel(handle)) break;
        std::uint32_t done = 0;
        if (Os().ReadDeviceFile(pipe, data, count, &done)) {
            *received = done < count ? done : count;
            return kBulkOk;
        }
    }
    return kBulkReadFailed;
}

// Announces a transfer of byteCount bytes to the driver. A request that fails may still
// complete through the event within waitMs; one on a device file that is no longer open
// cannot, and fails at once. A cancel ends the wait (and a pending one stops the request
// before it is made).
int ControlRequest(DeviceHandle *handle, std::uint8_t request, std::uint32_t byteCount,
                   std::uint32_t waitMs) {
    if (!platform::IsOpen(handle->hDevice)) return KRT_ERR_PARAMETER;
    if (protocol::StopForCancel(handle)) return KRT_ERR_PARAMETER;
    std::uint8_t record[kVendorRequestBytes];
    FillVendorRequest(record, request, byteCount & 0xFFFF);
    const OsHandle event = Process().usbIoEvent;
    Os().ResetEvent(event);
    if (Os().DeviceIoControl(handle->hDevice, kVendorControlCode, record, sizeof record,
                             kControlOutputBytes, event))
        return 0;
    if (Os().WaitForEventUnlessCancelled(event, protocol::CancelSignal(handle), waitMs) ==
        platform::WaitResult::Signalled)
        return 0;
    protocol::StopForCancel(handle);
    return KRT_ERR_PARAMETER;
}

// A raw block for the trace, within the bulk limit (a count the link refuses is not traced).
void TraceBlock(DeviceHandle *handle, int direction, const std::uint8_t *data,
                std::uint32_t count) {
    if (ValidBulkCount(count) && data != nullptr)
        protocol::Trace(handle, direction, data, static_cast<int>(count));
}

// After a failed announcement of a command frame the driver is taken to be gone: the
// record keeps no open file, so every later transfer on it fails and its close closes
// nothing twice.
void CloseAllFiles(DeviceHandle *handle) {
    CloseField(handle->hPipeOut);
    CloseField(handle->hPipeIn);
    CloseField(handle->hDevice);
}

int WriteFrame(DeviceHandle *handle, const std::uint8_t *frame, int length) {
    const auto count = static_cast<std::uint32_t>(length);
    if (ControlRequest(handle, kRequestFrame, count, kControlWaitMs) != 0) {
        // A cancelled request says nothing about the driver: the handle stays usable.
        if (!handle->cancelled) CloseAllFiles(handle);
        return KRT_ERR_PARAMETER;
    }
    const int written = BulkWrite(handle, handle->hPipeOut, frame, count);
    // Traced once the pipe took it: a frame whose write failed or was cancelled never went.
    if (written == kBulkOk) protocol::Trace(handle, KRT_TRACE_SENT, frame, length);
    return written;
}

// The device path of the interface at `position` into `path` (kPathBufferBytes, zeroed),
// when the set has one there; false when the set or the interface cannot be had. A path too
// long for a pipe name after it is left out, so that it is treated as one that does not open.
bool FindInterfacePath(std::uint32_t position, char (&path)[kPathBufferBytes]) {
    const OsHandle set = Os().GetDeviceInterfaceSet(kInterfaceClass);
    if (!platform::IsOpen(set)) return false;
    platform::DeviceInterface iface{};
    if (Os().EnumDeviceInterface(set, kInterfaceClass, position, &iface) !=
        platform::EnumResult::Ok) {
        Os().DestroyDeviceInterfaceSet(set);
        return false;
    }
    char found[kPathBufferBytes] = {};
    const int length = Os().GetDeviceInterfacePath(set, iface, found, sizeof found);
    Os().DestroyDeviceInterfaceSet(set);
    if (length > 0 && static_cast<std::size_t>(length) <= kMaxDevicePathLength)
        std::memcpy(path, found, static_cast<std::size_t>(length));
    return true;
}

// The device path, a backslash and a pipe name. The caller has checked that they fit.
void PipePath(const char (&devicePath)[kPathBufferBytes], const char *pipeName,
              char (&pipePath)[kPathBufferBytes]) {
    std::memset(pipePath, 0, sizeof pipePath);
    const std::size_t length = std::strlen(devicePath);
    std::memcpy(pipePath, devicePath, length);
    pipePath[length] = '\\';
    std::memcpy(pipePath + length + 1, pipeName, sizeof kPipeOutName);
}

}  // namespace

static_assert(kMaxDevicePathLength + kPipeSuffixBytes == kPathBufferBytes);

int UsbCountDevices(bool *listed) {
    const OsHandle set = Os().GetDeviceInterfaceSet(kInterfaceClass);
    if (listed != nullptr) *listed = platform::IsOpen(set);
    if (!platform::IsOpen(set)) return 0;
    int count = 0;
    for (std::uint32_t position = 0; position < kMaxInterfaces; ++position) {
        platform::DeviceInterface iface{};
        const platform::EnumResult r =
            Os().EnumDeviceInterface(set, kInterfaceClass, position, &iface);
        if (r == platform::EnumResult::Ok) ++count;
        if (r == platform::EnumResult::NoMoreItems) break;
    }
    Os().DestroyDeviceInterfaceSet(set);
    return count;
}

int UsbOpen(DeviceHandle **handleOut, int deviceIndex, int packetSize) {
    if (handleOut == nullptr) return KRT_ERR_SEND;
    // The system's code stays when it could not list the devices; an end of the list is no
    // reason a user can act on, so it is replaced by the library's.
    bool listed = false;
    const int count = UsbCountDevices(&listed);
    // The index is an enumeration position, compared unsigned: a negative one is never below
    // the count.
    const auto position = static_cast<std::uint32_t>(deviceIndex);
    if (count == 0 && listed) {
        platform::SetLastLibraryError(platform::kNotConnectedCode,
                                      "no module on the USB link: the system lists no device of "
                                      "the module's USB driver (plug the module in; install its "
                                      "driver)");
        return KRT_ERR_SEND;
    }
    if (count == 0) return KRT_ERR_SEND;
    if (position >= static_cast<std::uint32_t>(count)) {
        platform::SetLastLibraryError(platform::kNotConnectedCode,
                                      "no module at this device index on the USB link: fewer "
                                      "modules are plugged in (the first is index 0)");
        return KRT_ERR_SEND;
    }

    DeviceHandle *record = protocol::NewDeviceHandle(DEVICE_USB, packetSize);
    if (record == nullptr) return KRT_ERR_SEND;
    char path[kPathBufferBytes] = {};
    if (!FindInterfacePath(position, path)) {
        protocol::CloseDevice(record);
        return KRT_ERR_SEND;
    }

    // An empty path (no detail record, or one too long) does not open.
    if (path[0] != '\0') record->hDevice = Os().OpenDeviceFile(path);
    if (platform::IsOpen(record->hDevice)) {
        char pipePath[kPathBufferBytes];
        PipePath(path, kPipeOutName, pipePath);
        record->hPipeOut = Os().OpenDeviceFile(pipePath);
        PipePath(path, kPipeInName, pipePath);
        record->hPipeIn = Os().OpenDeviceFile(pipePath);
    }
    for (OsHandle *field : {&record->hDevice, &record->hPipeOut, &record->hPipeIn})
        if (!platform::IsOpen(*field)) *field = platform::kInvalidHandle;
    // Stored even when the device file did not open: the open's retry closes it, and after a
    // failed retry the caller does.
    *handleOut = record;
    return platform::IsOpen(record->hDevice) ? 0 : KRT_ERR_SEND;
}

int UsbSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body) {
    return SendWrapped(handle, address, body, [handle](const std::uint8_t *frame, int length) {
        return WriteFrame(handle, frame, length) == kBulkOk;
    });
}

int UsbReceive(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs) {
    if (body == nullptr || replySize > kMaxReplyTransfer) return 0;
    std::uint8_t frame[kMaxReplyTransfer] = {};
    const auto count = static_cast<std::uint32_t>(replySize);
    if (ControlRequest(handle, kRequestData, count, waitMs) != 0) return 0;
    std::uint32_t received = 0;
    if (BulkRead(handle, handle->hPipeIn, frame, count, &received) != kBulkOk) return 0;
    protocol::Trace(handle, KRT_TRACE_RECEIVED, frame, static_cast<int>(received));
    // Only the bytes that arrived count: a frame whose length field reaches past them was cut
    // short, and the zeros of the cleared buffer are no part of it.
    int bodyLength = 0;
    return protocol::UnwrapFrame(frame, static_cast<int>(received), body, &bodyLength);
}

int UsbWriteData(DeviceHandle *handle, const std::uint8_t *data, int count) {
    const auto n = static_cast<std::uint32_t>(count);
    if (ControlRequest(handle, kRequestData, n, kControlWaitMs) != 0) return KRT_ERR_PARAMETER;
    TraceBlock(handle, KRT_TRACE_SENT, data, n);
    return BulkWrite(handle, handle->hPipeOut, data, n);
}

int UsbReadData(DeviceHandle *handle, std::uint8_t *data, int count, std::uint32_t waitMs,
                int *received) {
    const auto n = static_cast<std::uint32_t>(count);
    if (ControlRequest(handle, kRequestData, n, waitMs) != 0) return KRT_ERR_PARAMETER;
    std::uint32_t got = 0;
    const int result = BulkRead(handle, handle->hPipeIn, data, n, &got);
    if (result == kBulkOk) {
        TraceBlock(handle, KRT_TRACE_RECEIVED, data, got);
        if (received != nullptr) *received = static_cast<int>(got);
    }
    return result;
}

// One announcement for the whole image, then two reads of half of it each, so that no single
// transfer of the default image passes the bulk limit. An odd count leaves the last byte
// unread. Each half may come short, as any read may; on success *received adds up what the
// two brought.
int UsbReadImage(DeviceHandle *handle, std::uint8_t *image, int count, int *received) {
    const auto n = static_cast<std::uint32_t>(count);
    if (ControlRequest(handle, kRequestData, n, kControlWaitMs) != 0) return KRT_ERR_PARAMETER;
    const auto half = static_cast<std::uint32_t>(count / 2);
    std::uint32_t first = 0;
    if (BulkRead(handle, handle->hPipeIn, image, half, &first) != kBulkOk) return KRT_ERR_SEND;
    TraceBlock(handle, KRT_TRACE_RECEIVED, image, first);
    std::uint32_t second = 0;
    const int result = BulkRead(handle, handle->hPipeIn, image + half, half, &second);
    if (result == kBulkOk) {
        TraceBlock(handle, KRT_TRACE_RECEIVED, image + half, second);
        if (received != nullptr) *received = static_cast<int>(first + second);
    }
    return result;
}

// One announcement for the whole image, then four writes of a quarter each from the offsets
// k * n / 4; bytes past the fourth quarter of a count not divisible by 4 stay unsent.
int UsbWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count) {
    const auto n = static_cast<std::uint32_t>(count);
    if (ControlRequest(handle, kRequestData, n, kControlWaitMs) != 0) return KRT_ERR_PARAMETER;
    const std::int64_t whole = count;
    const auto quarter = static_cast<std::uint32_t>(whole / 4);
    for (std::int64_t k = 0; k < 4; ++k) {
        const auto offset = static_cast<std::size_t>(whole > 0 ? k * whole / 4 : 0);
        TraceBlock(handle, KRT_TRACE_SENT, image + offset, quarter);
        const int r = BulkWrite(handle, handle->hPipeOut, image + offset, quarter);
        if (k == 3) return r;
        if (r != kBulkOk) return KRT_ERR_SEND;
    }
    return KRT_ERR_SEND;  // not reached
}

namespace {

int OpenUsb(DeviceHandle **handleOut, const OpenRequest &request) {
    return UsbOpen(handleOut, request.deviceIndex, request.packetSize);
}

// The driver's own read waits for the reply; the wait only bounds a control request that
// fails and may still complete, and the long wait of a capture reaches it as 1.
int ReceiveUsb(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
               std::uint32_t) {
    return UsbReceive(handle, body, replySize, waitMs == protocol::LONG_WAIT ? 1 : waitMs);
}

int ReadDataUsb(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs) {
    return UsbReadData(handle, data, *count, waitMs, count);
}

// The write's control request has a bound of its own.
int WriteDataUsb(DeviceHandle *handle, const std::uint8_t *data, int count, std::uint32_t) {
    return UsbWriteData(handle, data, count);
}

// Pipes before the device file.
void CloseUsb(DeviceHandle *handle) {
    CloseAllFiles(handle);
}

}  // namespace

// Every transfer is announced and then moved whole: nothing can be left on the line to drain.
const Operations kUsbLink = {
    .deviceType = DEVICE_USB,
    .open = OpenUsb,
    .send = UsbSend,
    .receive = ReceiveUsb,
    .drain = nullptr,
    .readData = ReadDataUsb,
    .writeData = WriteDataUsb,
    .readImage = UsbReadImage,
    .writeImage = UsbWriteImage,
    .close = CloseUsb,
};

}  // namespace krt::link
