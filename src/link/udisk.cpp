// SPDX-License-Identifier: MIT
// The mass-storage link. The module presents itself to the system as a USB disk and is driven
// with three vendor SCSI commands through the storage stack's direct pass-through request:
// 0x87 identifies it (it answers "U3"), 0x86 carries a command frame or raw data to it, and
// 0x85 fetches its reply frame or raw data. No packets are acknowledged on this link; a
// request either goes through or fails, and only that decides.
//
// Finding a module: first the drive letters C..Z whose drive type is removable or CD-ROM,
// then, for an index the letters do not reach, every present disk of the disk interface
// class. Both searches count only the volumes and disks that answer the identify command.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "link/links.h"
#include "link/operations.h"
#include "protocol/packet.h"

namespace krt::link {
namespace {

using platform::OsHandle;

inline constexpr std::uint8_t kOpIdentify = 0x87;
inline constexpr std::uint8_t kOpRead = 0x85;
inline constexpr std::uint8_t kOpWrite = 0x86;
inline constexpr std::uint8_t kCdbLength = 10;

// Every request waits at least this long for the module.
inline constexpr std::uint32_t kMinWaitMs = 2000;
// A reply frame is read into a buffer of this many bytes at most.
inline constexpr int kMaxReceive = kMaxReplyTransfer;
// A disk's device path is fetched into a buffer of this size first.
inline constexpr std::size_t kUsualPathBytes = 512;

inline constexpr char kFirstLetter = 'C';
inline constexpr char kLastLetter = 'Z';

// The pass-through time-out counts whole seconds: the wait, raised to 2000 ms, rounded up.
std::uint32_t TimeoutSeconds(std::uint32_t waitMs) {
    const std::uint64_t ms = std::max<std::uint64_t>(waitMs, kMinWaitMs);
    return static_cast<std::uint32_t>((ms + 999) / 1000);
}

// One vendor command with its data phase. True when the system carried it out; *transferred
// (if given) receives the count the system reports, never more than `length`.
bool VendorRequest(OsHandle device, std::uint8_t opcode, bool dataIn, void *data,
                   std::uint32_t length, std::uint32_t waitMs, std::uint32_t *transferred) {
    platform::ScsiRequest request;
    request.cdb[0] = opcode;
    request.cdbLength = kCdbLength;
    request.dataIn = dataIn;
    request.data = data;
    request.length = length;
    request.timeoutSeconds = TimeoutSeconds(waitMs);
    const bool ok = platform::Active().ScsiPassThroughDirect(device, request);
    if (transferred != nullptr) *transferred = std::min(request.transferred, length);
    return ok;
}

OsHandle DeviceOf(const DeviceHandle *handle) {
    return protocol::IsNoModule(handle) ? platform::kInvalidHandle : handle->hDevice;
}

// The reason the operating system gave for the first real failure of a search (an open
// without access rights, a request the system refused, an enumeration that broke off), so
// that a failed open reports it rather than whatever the calls after it left behind: the
// normal end of an enumeration is no error. 0 when nothing failed.
class FirstFailure {
public:
    void Note() {
        if (code_ == 0) code_ = platform::LastOsError();
    }
    int Code() const { return code_; }

private:
    int code_ = 0;
};

enum class Identify { Answered, OtherAnswer, RequestFailed };

Identify IdentifyModule(OsHandle device) {
    // Aligned as a storage adapter may require of the buffers it moves data into.
    alignas(16) std::uint8_t answer[2] = {0, 0};
    if (!VendorRequest(device, kOpIdentify, true, answer, sizeof answer, kMinWaitMs, nullptr))
        return Identify::RequestFailed;
    return answer[0] == 0x55 && answer[1] == 0x33 ? Identify::Answered : Identify::OtherAnswer;
}

// Whether an open volume or disk is a module; a refused request is noted as a failure.
bool Answers(OsHandle device, FirstFailure &failure) {
    const Identify result = IdentifyModule(device);
    if (result == Identify::RequestFailed) failure.Note();
    return result == Identify::Answered;
}

// Runs the drive-letter scan. For each answering volume, `keep(letter, volume)` decides: true
// keeps the volume open for the caller and ends the scan; false closes it and goes on.
template <typename Keep>
void ScanDriveLetters(FirstFailure &failure, Keep keep) {
    platform::Platform &system = platform::Active();
    for (char letter = kFirstLetter; letter <= kLastLetter; ++letter) {
        const char root[] = {letter, ':', '\0'};
        const std::uint32_t type = system.StorageDriveType(root);
        if (type != platform::kDriveRemovable && type != platform::kDriveCdrom) continue;
        const char volumeName[] = {'\\', '\\', '.', '\\', letter, ':', '\0'};
        const OsHandle volume = system.StorageOpen(volumeName);
        if (!platform::IsOpen(volume)) {  // e.g. no access rights
            failure.Note();
            continue;
        }
        if (Answers(volume, failure) && keep(letter, volume)) return;
        system.CloseHandle(volume);
    }
}

enum class DiskSearch { Found, NotFound, Failed };

// Opens the device path of the interface `iface`; kInvalidHandle when it does not open.
// *fetched is false when the system would not give the path. A disk's path fits the usual
// buffer; a longer one is fetched again into a buffer of its own length.
OsHandle OpenInterface(OsHandle set, const platform::DeviceInterface &iface, bool *fetched) {
    platform::Platform &system = platform::Active();
    *fetched = false;
    char usual[kUsualPathBytes] = {};
    const int length = system.GetDeviceInterfacePath(set, iface, usual, sizeof usual);
    if (length <= 0) return platform::kInvalidHandle;
    const auto size = static_cast<std::size_t>(length) + 1;
    if (size <= sizeof usual) {
        usual[size - 1] = '\0';
        *fetched = true;
        return system.StorageOpen(usual);
    }
    std::unique_ptr<char[]> path(new (std::nothrow) char[size]());
    if (path == nullptr) return platform::kInvalidHandle;
    if (system.GetDeviceInterfacePath(set, iface, path.get(), size) != length)
        return platform::kInvalidHandle;
    path[size - 1] = '\0';  // whatever the system wrote, the name ends inside the buffer
    *fetched = true;
    return system.StorageOpen(path.get());
}

// The second search: the (n+1)-th answering disk of the disk interface class, counted over
// every answering disk, including those the drive letters already met.
DiskSearch SearchDiskInterfaces(int n, OsHandle *chosen, FirstFailure &failure) {
    platform::Platform &system = platform::Active();
    const platform::Guid &diskClass = platform::kDiskInterfaceClass;
    const OsHandle set = system.GetDeviceInterfaceSet(diskClass);
    if (!platform::IsOpen(set)) {
        failure.Note();
        return DiskSearch::Failed;
    }
    DiskSearch outcome = DiskSearch::NotFound;
    int j = 0;
    for (std::uint32_t position = 0;; ++position) {
        platform::DeviceInterface iface{};
        const platform::EnumResult found =
            system.EnumDeviceInterface(set, diskClass, position, &iface);
        if (found != platform::EnumResult::Ok) {
            if (found == platform::EnumResult::Failed) failure.Note();
            break;
        }
        bool fetched = false;
        const OsHandle disk = OpenInterface(set, iface, &fetched);
        if (!fetched || !platform::IsOpen(disk)) failure.Note();
        if (!fetched) {
            outcome = DiskSearch::Failed;
            break;
        }
        if (!platform::IsOpen(disk)) continue;
        if (Answers(disk, failure)) {
            if (j == n) {
                *chosen = disk;
                outcome = DiskSearch::Found;
                break;
            }
            ++j;
        }
        system.CloseHandle(disk);
    }
    system.DestroyDeviceInterfaceSet(set);
    return outcome;
}

}  // namespace

int UDiskProbe(OsHandle device) {
    if (!platform::IsOpen(device)) return 1;
    return IdentifyModule(device) == Identify::Answered ? 0 : 1;
}

int UDiskGetNum(int *letters) {
    int found = 0;
    FirstFailure failure;
    ScanDriveLetters(failure, [&](char letter, OsHandle) {
        if (letters != nullptr) letters[found] = letter;
        ++found;
        return false;
    });
    return found;
}

int UDiskOpen(DeviceHandle **handleOut, int deviceIndex, int packetSize) {
    if (handleOut == nullptr || deviceIndex < 0) return -1;
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_UDISK, packetSize);
    if (handle == nullptr) return -1;

    OsHandle chosen = platform::kInvalidHandle;
    FirstFailure failure;
    int j = 0;
    ScanDriveLetters(failure, [&](char, OsHandle volume) {
        if (j != deviceIndex) {
            ++j;
            return false;
        }
        chosen = volume;
        return true;
    });
    if (!platform::IsOpen(chosen) &&
        SearchDiskInterfaces(deviceIndex, &chosen, failure) != DiskSearch::Found) {
        protocol::CloseDevice(handle);  // no OS handle open yet: frees the record alone
        platform::SetLastOsError(failure.Code());
        return -1;
    }
    handle->hDevice = chosen;
    *handleOut = handle;
    return 0;
}

int UDiskSend(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body,
              std::uint32_t timeout) {
    return SendWrapped(handle, address, body,
                       [handle, timeout](const std::uint8_t *frame, int length) {
                           return UDiskWriteData(handle, frame, length, timeout) == 0;
                       });
}

int UDiskReceive(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs) {
    if (body == nullptr || replySize < 0 || replySize > kMaxReceive) return 0;
    alignas(16) std::uint8_t frame[kMaxReceive] = {};
    int count = replySize;
    if (UDiskReadData(handle, frame, &count, waitMs) != 0) return 0;
    // The frame is taken apart here first: a length field may claim more than the caller's
    // body buffer holds, and such a frame is refused rather than copied.
    std::uint8_t unwrapped[kMaxReceive];
    int bodyLength = 0;
    if (protocol::UnwrapFrame(frame, count, unwrapped, &bodyLength) == 0) return 0;
    if (bodyLength > protocol::kBufferSize) return 0;
    std::memcpy(body, unwrapped, static_cast<std::size_t>(bodyLength));
    return 1;
}

int UDiskWriteData(DeviceHandle *handle, const std::uint8_t *data, int count,
                   std::uint32_t waitMs) {
    const OsHandle device = DeviceOf(handle);
    if (!platform::IsOpen(device) || count < 0 || (data == nullptr && count > 0)) return 1;
    // A cancel is seen between requests: each request lasts at most its own time-out.
    if (protocol::StopForCancel(handle)) return 1;
    if (count > 0) protocol::Trace(handle, KRT_TRACE_SENT, data, count);
    // The request only reads from a host-to-device buffer.
    void *buffer = const_cast<std::uint8_t *>(data);
    return VendorRequest(device, kOpWrite, false, buffer, static_cast<std::uint32_t>(count), waitMs,
                         nullptr)
               ? 0
               : 1;
}

int UDiskReadData(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs) {
    const OsHandle device = DeviceOf(handle);
    if (!platform::IsOpen(device) || count == nullptr || *count < 0 ||
        (data == nullptr && *count > 0))
        return 1;
    if (protocol::StopForCancel(handle)) return 1;
    const auto asked = static_cast<std::uint32_t>(*count);
    std::uint32_t moved = 0;
    bool ok = false;
    if (asked == 1) {
        // The module is asked for 2 bytes at least; the second never reaches a 1-byte buffer.
        alignas(16) std::uint8_t pair[2] = {0, 0};
        ok = VendorRequest(device, kOpRead, true, pair, sizeof pair, waitMs, &moved);
        moved = std::min<std::uint32_t>(moved, 1);
        if (moved == 1) data[0] = pair[0];
    } else {
        ok = VendorRequest(device, kOpRead, true, data, asked, waitMs, &moved);
    }
    *count = static_cast<int>(moved);
    if (ok && moved > 0) protocol::Trace(handle, KRT_TRACE_RECEIVED, data, *count);
    return ok ? 0 : 1;
}

int UDiskWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count) {
    const int half = count >> 1;
    if (UDiskWriteData(handle, image, half, kMinWaitMs) != 0) return 1;
    return UDiskWriteData(handle, image == nullptr ? nullptr : image + half, half, kMinWaitMs);
}

int UDiskReadImage(DeviceHandle *handle, std::uint8_t *image, int count) {
    const int half = count >> 1;
    int moved = half;
    if (UDiskReadData(handle, image, &moved, kMinWaitMs) != 0) return 1;
    moved = half;
    return UDiskReadData(handle, image == nullptr ? nullptr : image + half, &moved, kMinWaitMs);
}

namespace {

// Time-out value of a command frame's pass-through request, in the units of that request.
inline constexpr std::uint32_t kSendTimeout = 2000;

int OpenUDisk(DeviceHandle **handleOut, const OpenRequest &request) {
    return UDiskOpen(handleOut, request.deviceIndex, request.packetSize);
}

int SendUDisk(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *body) {
    return UDiskSend(handle, address, body, kSendTimeout);
}

// The pass-through request's time-out is the whole wait: a capture may take the full 160 s
// before the module answers.
int ReceiveUDisk(DeviceHandle *handle, std::uint8_t *body, int replySize, std::uint32_t waitMs,
                 std::uint32_t) {
    return UDiskReceive(handle, body, replySize, waitMs);
}

// The storage stack does not pass the counts of an image's requests back.
int ReadImageUDisk(DeviceHandle *handle, std::uint8_t *image, int count, int *) {
    return UDiskReadImage(handle, image, count);
}

void CloseUDisk(DeviceHandle *handle) {
    CloseField(handle->hDevice);
}

}  // namespace

// Every request goes through whole or fails: nothing can be left on the line to drain.
const Operations kUDiskLink = {
    .deviceType = DEVICE_UDISK,
    .open = OpenUDisk,
    .send = SendUDisk,
    .receive = ReceiveUDisk,
    .drain = nullptr,
    .readData = UDiskReadData,
    .writeData = UDiskWriteData,
    .readImage = ReadImageUDisk,
    .writeImage = UDiskWriteImage,
    .close = CloseUDisk,
};

}  // namespace krt::link
