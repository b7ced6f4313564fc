/* SPDX-License-Identifier: MIT */
// The storage side of the recording fake: drive letters with their types, SCSI disks behind
// volume names and disk-interface paths, the disk interface set, and the direct pass-through
// request. FakePlatform holds one FakeStorage as `storage` and logs every call to `calls`
// (the device-interface lines as the USB driver's fake writes them, with the disk class):
//
//   StorageDriveType E:              StorageOpen \\.\E:
//   GetDeviceInterfaceSet {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}
//   EnumDeviceInterface 0x101 0      GetDeviceInterfacePath 0x101 0 0
//   DestroyDeviceInterfaceSet 0x101
//   ScsiPassThroughDirect \\.\E: 0x87 in 2 2s
//
// A disk answers the identify command (0x87) by itself; what the read and write commands
// (0x85, 0x86) do is up to its `onData`, which tests/support/udisk_sim_disk.h wires to the
// simulator's module. Faults are scripted by the public fields.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace krt::platform {

struct FakeScsiDisk {
    std::string name;   // the volume name ("\\.\E:") or the disk's device path
    bool opens = true;  // false: the open fails, as without access rights
    // What the identify command puts into its answer buffer.
    std::vector<std::uint8_t> identifyAnswer{0x55, 0x33};
    // The read and write commands. Sets request.transferred and returns whether the request
    // went through. Without one: reads give zeros, writes are taken, all bytes move.
    std::function<bool(ScsiRequest &)> onData;
};

// One request as the fake received it, before the fake filled in its results.
struct FakeScsiRecord {
    std::string device;
    ScsiRequest request;
    std::vector<std::uint8_t> dataOut;  // the bytes of a host-to-device request
};

class FakeStorage {
public:
    // Drive types by letter; letters not listed report kDriveNoRootDir.
    std::map<char, std::uint32_t> driveTypes;
    std::deque<FakeScsiDisk> disks;  // a deque: the references Add* return stay valid
    // Device paths of the disk interface set, in enumeration order.
    std::vector<std::string> interfaces;

    // ---- faults ----
    bool interfaceSetFails = false;
    int enumFailsAt = -1;  // this position fails with an error other than "no more items"
    int pathFailsAt = -1;  // the detail record of this position cannot be fetched
    // Requests (0-based, counted over all disks) that the system fails.
    std::set<int> failingRequests;
    // When 0 or more: the count every request reports as moved, whatever moved.
    long long reportTransferred = -1;

    // ---- records ----
    std::vector<FakeScsiRecord> requests;

    // A volume with a drive letter, and the disk behind it.
    FakeScsiDisk &AddVolume(char letter, std::uint32_t type = kDriveRemovable);
    // A disk listed in the disk interface set under `path`.
    FakeScsiDisk &AddInterfaceDisk(const std::string &path);
    // The disk of that name, or null.
    FakeScsiDisk *Find(const std::string &name);

    // Bookkeeping of the fake (not for tests to script).
    std::map<OsHandle, std::string> open;
    OsHandle interfaceSet = nullptr;
};

}  // namespace krt::platform
