// SPDX-License-Identifier: MIT
// The storage members of the recording fake (see fake_storage.h).
#include "platform/fake/fake_storage.h"

#include <algorithm>
#include <cstring>

#include "platform/fake/fake_platform.h"

namespace krt::platform {
namespace {

// Answers drive-type, open, disk-interface and SCSI calls from the scripted FakeStorage state. An
// open ties a new handle to a disk's name, and a SCSI request goes from its handle to that name
// and then to the disk, so it needs a handle from StorageOpen to succeed. The interface calls
// serve the disk class here and pass other classes or sets to FakeUsbDriver, which then writes the
// log line. The log and the handle ledger are shared with that driver.
inline constexpr int kErrorNoMoreItems = 259;
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidHandle = 6;
inline constexpr int kErrorIoDevice = 1117;

std::string Hex(std::uint32_t value) {
    char text[16];
    // Pads to two digits, so 5 gives "0x05"; the longest result, "0xffffffff", fits the buffer.
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

// What a disk without its own onData does with a read or write.
bool DefaultData(ScsiRequest &request) {
    if (request.dataIn && request.data != nullptr) std::memset(request.data, 0, request.length);
    // The full length counts as moved even when there is no buffer to clear.
    request.transferred = request.length;
    return true;
}

}  // namespace

// Letter 'E' gives the type entry StorageDriveType finds for "E:" and the disk StorageOpen finds
// under "\\.\E:". Adding a letter again replaces its type but appends a second disk, and Find
// still returns the first.
FakeScsiDisk &FakeStorage::AddVolume(char letter, std::uint32_t type) {
    driveTypes[letter] = type;
    FakeScsiDisk disk;
    disk.name = std::string("\\\\.\\") + letter + ":";
    disks.push_back(std::move(disk));
    return disks.back();
}

// The path goes into both lists: `interfaces` for enumeration, `disks` so that StorageOpen accepts
// the enumerated path. Positions count in `interfaces` alone, so a volume added earlier does not
// shift them.
FakeScsiDisk &FakeStorage::AddInterfaceDisk(const std::string &path) {
    interfaces.push_back(path);
    FakeScsiDisk disk;
    disk.name = path;
    disks.push_back(std::move(disk));
    return disks.back();
}

// Names must match exactly, including case, and the first match wins.
FakeScsiDisk *FakeStorage::Find(const std::string &name) {
    for (FakeScsiDisk &disk : disks)
        if (disk.name == name) return &disk;
    return nullptr;
}

std::uint32_t FakePlatform::StorageDriveType(const char *rootName) {
    const std::string root = rootName != nullptr ? rootName : "(null)";
    calls.push_back("StorageDriveType " + root);
    // Accepts just a letter and a colon: "E:" is looked up, while "E:\" with its three characters
    // and the "(null)" of a null name report no root.
    if (root.size() != 2 || root[1] != ':') return kDriveNoRootDir;
    const auto found = storage.driveTypes.find(root[0]);
    return found != storage.driveTypes.end() ? found->second : kDriveNoRootDir;
}

OsHandle FakePlatform::StorageOpen(const char *name) {
    const std::string path = name != nullptr ? name : "(null)";
    calls.push_back("StorageOpen " + path);
    const FakeScsiDisk *disk = storage.Find(path);
    if (disk == nullptr || !disk->opens) {
        // A name without a disk and a disk that refuses to open give different errors, so callers
        // can tell them apart.
        SetLastOsError(disk == nullptr ? kErrorFileNotFound : kErrorAccessDenied);
        return kInvalidHandle;
    }
    const auto handle = reinterpret_cast<OsHandle>(nextHandle_++);
    // Keeps the name, not a pointer, so each request looks the disk up again.
    storage.open[handle] = path;
    handles.Opened(handle);
    return handle;
}

OsHandle FakePlatform::GetDeviceInterfaceSet(const Guid &interfaceClass) {
    // The class is checked before logging; otherwise a forwarded call would appear twice in the
    // log.
    if (!SameGuid(interfaceClass, kDiskInterfaceClass))
        return FakeUsbDriver::GetDeviceInterfaceSet(interfaceClass);
    calls.push_back("GetDeviceInterfaceSet {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}");
    if (storage.interfaceSetFails) {
        SetLastOsError(kErrorAccessDenied);
        return kInvalidHandle;
    }
    // One set is remembered at a time: a new one replaces the handle that the calls below
    // recognise.
    storage.interfaceSet = reinterpret_cast<OsHandle>(nextHandle_++);
    handles.Opened(storage.interfaceSet);
    return storage.interfaceSet;
}

EnumResult FakePlatform::EnumDeviceInterface(OsHandle set, const Guid &interfaceClass,
                                             std::uint32_t position, DeviceInterface *found) {
    if (!SameGuid(interfaceClass, kDiskInterfaceClass))
        return FakeUsbDriver::EnumDeviceInterface(set, interfaceClass, position, found);
    calls.push_back("EnumDeviceInterface " + Name(set) + " " + std::to_string(position));
    if (set != storage.interfaceSet || !IsOpen(set)) {
        SetLastOsError(kErrorInvalidHandle);
        return EnumResult::Failed;
    }
    // Tested before the end of the list, so the fault can also hit the position past the last:
    // with two interfaces, enumFailsAt = 2 gives Failed instead of NoMoreItems.
    if (static_cast<int>(position) == storage.enumFailsAt) {
        SetLastOsError(kErrorIoDevice);
        return EnumResult::Failed;
    }
    if (position >= storage.interfaces.size()) {
        SetLastOsError(kErrorNoMoreItems);
        return EnumResult::NoMoreItems;
    }
    if (found != nullptr) {
        std::memset(found->opaque, 0, sizeof found->opaque);
        // The position is all the record holds; GetDeviceInterfacePath reads it back from there.
        std::memcpy(found->opaque, &position, sizeof position);
    }
    return EnumResult::Ok;
}

int FakePlatform::GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                                         std::size_t capacity) {
    // This call has no class argument, so the set handle decides which fake answers.
    if (set != storage.interfaceSet || !IsOpen(set))
        return FakeUsbDriver::GetDeviceInterfacePath(set, iface, path, capacity);
    std::uint32_t position = 0;
    std::memcpy(&position, iface.opaque, sizeof position);
    calls.push_back("GetDeviceInterfacePath " + Name(set) + " " + std::to_string(position) + " " +
                    std::to_string(capacity));
    if (position >= storage.interfaces.size() ||
        static_cast<int>(position) == storage.pathFailsAt) {
        SetLastOsError(kErrorInvalidHandle);
        return -1;
    }
    const std::string &name = storage.interfaces[position];
    // Copies only when the terminator fits too. A path of 20 characters needs a capacity of 21;
    // with less the buffer stays untouched, but 20 is still returned, so a call with capacity 0
    // asks for the length.
    if (path != nullptr && name.size() < capacity) std::memcpy(path, name.c_str(), name.size() + 1);
    return static_cast<int>(name.size());
}

bool FakePlatform::DestroyDeviceInterfaceSet(OsHandle set) {
    if (set != storage.interfaceSet || !IsOpen(set))
        return FakeUsbDriver::DestroyDeviceInterfaceSet(set);
    calls.push_back("DestroyDeviceInterfaceSet " + Name(set));
    handles.Closed(set);
    // From here on this handle no longer matches, and further calls with it go to the USB fake.
    storage.interfaceSet = nullptr;
    return true;
}

bool FakePlatform::ScsiPassThroughDirect(OsHandle device, ScsiRequest &request) {
    const auto open = storage.open.find(device);
    const std::string name = open != storage.open.end() ? open->second : "(not open)";
    calls.push_back("ScsiPassThroughDirect " + name + " " + Hex(request.cdb[0]) +
                    (request.dataIn ? " in " : " out ") + std::to_string(request.length) + " " +
                    std::to_string(request.timeoutSeconds) + "s");
    FakeScsiRecord record;
    record.device = name;
    record.request = request;
    // The recorded request holds just a pointer to the caller's buffer, so outgoing bytes are
    // copied to outlast it.
    if (!request.dataIn && request.data != nullptr) {
        const auto *bytes = static_cast<const std::uint8_t *>(request.data);
        record.dataOut.assign(bytes, bytes + request.length);
    }
    // Taken before the record is added, so the first request is number 0. Failed requests and
    // those on unknown handles use up numbers too.
    const int number = static_cast<int>(storage.requests.size());
    storage.requests.push_back(std::move(record));

    request.transferred = 0;
    FakeScsiDisk *disk = open != storage.open.end() ? storage.Find(name) : nullptr;
    bool ok = true;
    // A scripted failure comes before the disk's own answer: neither the identify answer nor
    // onData runs, and the count stays 0 unless reportTransferred replaces it.
    if (disk == nullptr || storage.failingRequests.count(number) != 0) {
        ok = false;
    } else if (request.cdb[0] == 0x87) {
        // The answer buffer gets what the disk answers, as far as it reaches.
        const std::size_t n = std::min<std::size_t>(disk->identifyAnswer.size(), request.length);
        if (request.data != nullptr && n > 0)
            std::memcpy(request.data, disk->identifyAnswer.data(), n);
        // The shorter of answer and request counts: a two-byte answer to a request for one byte
        // reports 1.
        request.transferred = static_cast<std::uint32_t>(n);
    } else {
        ok = disk->onData ? disk->onData(request) : DefaultData(request);
    }
    // Applied last, so it overrides the count of failed requests as well, without changing the
    // data.
    if (storage.reportTransferred >= 0)
        request.transferred = static_cast<std::uint32_t>(storage.reportTransferred);
    if (!ok) SetLastOsError(disk == nullptr ? kErrorInvalidHandle : kErrorIoDevice);
    return ok;
}

}  // namespace krt::platform
