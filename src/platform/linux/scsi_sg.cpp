// SPDX-License-Identifier: MIT
// Linux mass storage: /sys/block for the disks, SG_IO for the pass-through (see scsi_sg.h).
#include "platform/linux/scsi_sg.h"

#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

namespace krt::platform::posix {
namespace {

namespace fs = std::filesystem;

inline constexpr char kFirstLetter = 'C';
inline constexpr int kLetters = 24;  // C..Z
inline constexpr int kScsiTypeCdrom = 5;
inline constexpr int kErrorNoMoreItems = 259;  // as the system's enumeration reports its end

// Both roots are read afresh at each listing or path build, but an interface set that is already
// open keeps the paths made from the earlier root.
std::string g_sysBlock = "/sys/block";
std::string g_dev = "/dev";

// ioctl is variadic, so this wrapper gives it the fixed signature that the replaceable pointer
// below needs.
int KernelIoctl(int fd, sg_io_hdr *header) {
    return ioctl(fd, SG_IO, header);
}
SgIoctl g_ioctl = KernelIoctl;

// The first line of a small sysfs file, "" when it cannot be read.
std::string ReadAttribute(const fs::path &path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return "";
    return line;
}

// The SCSI type is tested before the removable flag because a CD-ROM drive usually sets that flag
// as well. A disk without a type file is classed by the flag alone.
std::uint32_t TypeOf(const fs::path &disk) {
    const std::string scsiType = ReadAttribute(disk / "device" / "type");
    if (!scsiType.empty() && std::atoi(scsiType.c_str()) == kScsiTypeCdrom) return kDriveCdrom;
    if (ReadAttribute(disk / "removable") == "1") return kDriveRemovable;
    return kDriveFixed;
}

// The removable disks and CD-ROM drives, in name order, C: first.
std::vector<BlockDisk> LetteredDisks() {
    std::vector<BlockDisk> lettered;
    for (BlockDisk &disk : ListWholeDisks()) {
        // A fixed disk uses up no letter: with sda fixed, sdb removable and sr0 a CD-ROM drive, C:
        // is sdb and D: is sr0.
        if (disk.driveType == kDriveFixed) continue;
        lettered.push_back(std::move(disk));
        if (lettered.size() == kLetters) break;
    }
    return lettered;
}

// The letter of a root ("E:") or of a volume name ("\\.\E:"), or -1.
int LetterIndex(const char *name, bool volume) {
    if (name == nullptr) return -1;
    const char *letter = name;
    if (volume) {
        if (std::strncmp(name, "\\\\.\\", 4) != 0) return -1;
        letter = name + 4;
    }
    // The tests run left to right and stop at the first mismatch, so nothing past the terminator
    // is read. The name must end at the colon: "E:\" gives -1.
    if (letter[0] == '\0' || letter[1] != ':' || letter[2] != '\0') return -1;
    // Lower case is folded by hand, independent of the locale: 'e' becomes 'E', index 2.
    const int upper = letter[0] >= 'a' && letter[0] <= 'z' ? letter[0] - 'a' + 'A' : letter[0];
    const int index = upper - kFirstLetter;
    return index >= 0 && index < kLetters ? index : -1;
}

struct InterfaceSet {
    std::vector<std::string> paths;
};

InterfaceSet *SetOf(OsHandle set) {
    return IsOpen(set) ? static_cast<InterfaceSet *>(set) : nullptr;
}

}  // namespace

void SetStorageRoots(const std::string &sysBlock, const std::string &dev) {
    g_sysBlock = sysBlock.empty() ? "/sys/block" : sysBlock;
    g_dev = dev.empty() ? "/dev" : dev;
}

std::vector<BlockDisk> ListWholeDisks() {
    std::vector<BlockDisk> disks;
    std::error_code error;
    // The error_code overloads report failure without throwing; an unreadable root gives an empty
    // list, and a failed step ends the walk with the disks found so far.
    for (fs::directory_iterator it(g_sysBlock, error), end; !error && it != end;
         it.increment(error)) {
        const fs::path entry = it->path();
        // Entries with no device behind them, such as loop and RAM disks, are left out.
        if (!fs::exists(entry / "device", error)) continue;
        disks.push_back(BlockDisk{entry.filename().string(), TypeOf(entry)});
    }
    // Directory order is arbitrary, yet letters are given out by position, so the list needs a
    // fixed order. strverscmp compares digit runs as numbers: mmcblk2 comes before mmcblk10.
    std::sort(disks.begin(), disks.end(), [](const BlockDisk &a, const BlockDisk &b) {
        return strverscmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    return disks;
}

std::uint32_t DriveType(const char *rootName) {
    const int index = LetterIndex(rootName, false);
    if (index < 0) return kDriveNoRootDir;
    // The disks are listed anew on every call, so a letter can move to another disk when one is
    // plugged in or removed.
    const std::vector<BlockDisk> lettered = LetteredDisks();
    return static_cast<std::size_t>(index) < lettered.size() ? lettered[index].driveType
                                                             : kDriveNoRootDir;
}

std::string StorageNodePath(const char *name) {
    if (name == nullptr) return "";
    // Without the "\\.\" prefix the name is taken as a node path and returned unchanged; with it,
    // anything but a letter in use gives "".
    if (std::strncmp(name, "\\\\.\\", 4) != 0) return name;
    const int index = LetterIndex(name, true);
    if (index < 0) return "";
    const std::vector<BlockDisk> lettered = LetteredDisks();
    if (static_cast<std::size_t>(index) >= lettered.size()) return "";
    return g_dev + "/" + lettered[index].name;
}

int OpenStorageNode(const char *name) {
    const std::string path = StorageNodePath(name);
    if (path.empty()) {
        // No system call has failed here, so errno is set by hand for NoteOsError to pick up.
        errno = ENOENT;
        NoteOsError();
        return -1;
    }
    // O_NONBLOCK lets a CD-ROM drive open with no disc in it.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) NoteOsError();
    return fd;
}

// Takes a snapshot of all whole disks, fixed ones included, so positions stay stable during an
// enumeration even if disks come and go. The caller owns the set and releases it with
// DestroyDiskInterfaces.
OsHandle OpenDiskInterfaces() {
    auto *set = new (std::nothrow) InterfaceSet;
    if (set == nullptr) {
        SetLastOsError(ENOMEM);
        return kInvalidHandle;
    }
    for (const BlockDisk &disk : ListWholeDisks()) set->paths.push_back(g_dev + "/" + disk.name);
    return set;
}

EnumResult EnumDiskInterface(OsHandle set, std::uint32_t position, DeviceInterface *found) {
    const InterfaceSet *s = SetOf(set);
    if (s == nullptr) {
        SetLastOsError(EBADF);
        return EnumResult::Failed;
    }
    if (position >= s->paths.size()) {
        SetLastOsError(kErrorNoMoreItems);
        return EnumResult::NoMoreItems;
    }
    if (found != nullptr) {
        std::memset(found->opaque, 0, sizeof found->opaque);
        // The position is the whole content of the token; DiskInterfacePath reads it back, so it
        // has meaning only with the set it came from.
        std::memcpy(found->opaque, &position, sizeof position);
    }
    return EnumResult::Ok;
}

int DiskInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                      std::size_t capacity) {
    const InterfaceSet *s = SetOf(set);
    std::uint32_t position = 0;
    std::memcpy(&position, iface.opaque, sizeof position);
    if (s == nullptr || position >= s->paths.size()) {
        SetLastOsError(EINVAL);
        return -1;
    }
    const std::string &name = s->paths[position];
    // The copy needs room for the terminator: "/dev/sda" has 8 characters and needs a capacity of
    // 9. When it does not fit, path is left untouched and the length is still returned, so a
    // caller can ask for the size first.
    if (path != nullptr && name.size() < capacity) std::memcpy(path, name.c_str(), name.size() + 1);
    return static_cast<int>(name.size());
}

bool DestroyDiskInterfaces(OsHandle set) {
    InterfaceSet *s = SetOf(set);
    if (s == nullptr) return false;
    delete s;
    return true;
}

void SetSgIoctl(SgIoctl ioctlFunction) {
    g_ioctl = ioctlFunction != nullptr ? ioctlFunction : KernelIoctl;
}

bool SgPassThrough(int fd, ScsiRequest &request) {
    // Cleared before the call, so a request that fails in the ioctl does not show results of an
    // earlier one.
    request.transferred = 0;
    request.scsiStatus = 0;
    unsigned char sense[32] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    if (request.length == 0)
        header.dxfer_direction = SG_DXFER_NONE;
    else
        header.dxfer_direction = request.dataIn ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    // The length is capped at the size of the cdb array, so the kernel never reads beyond it.
    header.cmd_len = std::min<std::uint8_t>(request.cdbLength, sizeof request.cdb);
    header.mx_sb_len = sizeof sense;
    header.dxfer_len = request.length;
    header.dxferp = request.data;
    header.cmdp = request.cdb;
    header.sbp = sense;
    // Computed in 64 bits and capped, because from 4294968 seconds on the milliseconds no longer
    // fit an unsigned int.
    const std::uint64_t ms = std::uint64_t{request.timeoutSeconds} * 1000u;
    header.timeout = ms > UINT_MAX ? UINT_MAX : static_cast<unsigned>(ms);
    // Not repeated on EINTR: a write that reached the device would go twice.
    if (g_ioctl(fd, &header) != 0) {
        NoteOsError();
        return false;
    }
    // A bad device status alone does not make this function return false; the caller has to look
    // at scsiStatus even after true.
    request.scsiStatus = header.status;
    const std::uint32_t resid =
        header.resid > 0
            ? std::min<std::uint32_t>(static_cast<std::uint32_t>(header.resid), request.length)
            : 0;
    // A request of 512 bytes with a residue of 100 transferred 412. A negative residue counts as 0
    // and one above the length is capped, so the subtraction cannot wrap.
    request.transferred = request.length - resid;
    // The adapter's and the driver's errors fail the request (DRIVER_SENSE, bit 3, only says
    // that sense data came with the device's status).
    if (header.host_status != 0 || (header.driver_status & 0x07) != 0) {
        // The ioctl itself succeeded and left no errno for this, so a general I/O error is
        // recorded; status and byte count stay filled in.
        SetLastOsError(EIO);
        return false;
    }
    return true;
}

}  // namespace krt::platform::posix
