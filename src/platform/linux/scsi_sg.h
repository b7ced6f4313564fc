/* SPDX-License-Identifier: MIT */
// The mass-storage side of the platform layer on Linux: drive letters, disks and the direct
// SCSI pass-through, mapped onto the kernel's block devices and its SCSI generic request.
//
// - Whole disks are the entries of /sys/block that have a `device` (real hardware: loop, ram
//   and device-mapper disks have none), taken in device-name order with digit runs compared
//   as numbers (sda, sdb, ..., sr0, sr1, sr2, sr10). Each disk's node is /dev/NAME.
// - Drive letters: the removable disks (`removable` is 1) and the CD-ROM drives (SCSI
//   peripheral type 5 in `device/type`), in that name order, are C:, D:, ... Z: (24 at most);
//   their drive types are DRIVE_REMOVABLE and DRIVE_CDROM, and "\\.\E:" opens the node of
//   the third. Other letters have no drive (DRIVE_NO_ROOT_DIR).
// - The disk interface set is every whole disk in name order; a disk's device path is its
//   node, /dev/NAME.
// - A node is opened read-only and non-blocking (a CD-ROM drive without a disc opens too):
//   SG_IO needs no write access, and the search opens the system's own disks as well. A node
//   the caller may not open is passed over by the link, as a volume without access rights is
//   elsewhere. Vendor commands through SG_IO need CAP_SYS_RAWIO on most kernels.
// - A pass-through request is one SG_IO with the same 10-byte CDB, direction and length; the
//   time-out in seconds becomes milliseconds. It fails when the ioctl fails, or when the
//   host adapter or the driver reports an error (a time-out among them); the device's own
//   SCSI status does not decide, as elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

struct sg_io_hdr;

namespace krt::platform::posix {

struct BlockDisk {
    std::string name;         // "sdb"
    std::uint32_t driveType;  // kDriveRemovable, kDriveCdrom or kDriveFixed
};

// Where the disks are looked for: /sys/block and /dev, unless a test points elsewhere ("" for
// either restores its default).
void SetStorageRoots(const std::string &sysBlock, const std::string &dev);

// Every whole disk, in name order.
std::vector<BlockDisk> ListWholeDisks();

std::uint32_t DriveType(const char *rootName);

// The node a volume name or device path stands for; "" for a letter without a drive.
std::string StorageNodePath(const char *name);

// A descriptor of the opened node, or -1 (the OS error noted).
int OpenStorageNode(const char *name);

// The disk interface set: a snapshot of the whole disks' nodes, served through the platform's
// device-interface group (the disk class only; no other class has interfaces here).
OsHandle OpenDiskInterfaces();
EnumResult EnumDiskInterface(OsHandle set, std::uint32_t position, DeviceInterface *found);
int DiskInterfacePath(OsHandle set, const DeviceInterface &iface, char *path, std::size_t capacity);
bool DestroyDiskInterfaces(OsHandle set);

// The one place the request reaches the kernel: ioctl(fd, SG_IO, header) unless a test has
// put its own function there (nullptr restores the kernel).
using SgIoctl = int (*)(int fd, sg_io_hdr *header);
void SetSgIoctl(SgIoctl ioctlFunction);

bool SgPassThrough(int fd, ScsiRequest &request);

}  // namespace krt::platform::posix
