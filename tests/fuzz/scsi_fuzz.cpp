// SPDX-License-Identifier: MIT
// Fuzzes the Linux mass-storage platform code: what it reads from /sys/block and what it
// makes of SG_IO results. The input builds a small block-device tree in a private directory
// (disk names, whether each has a `device`, the contents of `removable` and `device/type`,
// and a node under the tree's /dev) and scripts the kernel's answer to every SG_IO request
// through the pass-through seam: the ioctl's result, host, driver and device status, the
// residual count and the bytes a read delivers. Then the real platform finds, identifies and
// opens modules (KRTGetUDiskNum, KRTOpenDeviceEx) and moves a template and a reply.
//
// The seam checks every request it is given (interface 'S', a 10-byte CDB, the direction and
// length of the data); results are checked against krt.h and the platform's own contract
// (drive types, counts within the request, nothing written past a buffer).
#include <scsi/sg.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "platform/linux/scsi_sg.h"
#include "platform/platform.h"

using namespace krt;
namespace fs = std::filesystem;

namespace {

fuzz::Goal disksListed("whole disks listed from the tree");
fuzz::Goal lettered("a removable or CD-ROM disk got a drive letter");
fuzz::Goal identified("a module answered the identify request (counted)");
fuzz::Goal opened("a mass-storage module opened (password accepted)");
fuzz::Goal refused("a request the kernel or the adapter failed");

// One scripted answer of the kernel.
struct Answer {
    bool ioctlFails = false;
    std::uint8_t hostStatus = 0;
    std::uint8_t driverStatus = 0;
    std::uint8_t status = 0;
    int resid = 0;
    std::vector<std::uint8_t> bytes;  // what a read delivers
};

std::vector<Answer> g_answers;
std::size_t g_next = 0;
int g_failures = 0;

int ScriptedIoctl(int, sg_io_hdr *h) {
    // What every request must look like, whatever the script says.
    if (h == nullptr || h->interface_id != 'S' || h->cmd_len != 10 || h->cmdp == nullptr)
        __builtin_trap();
    if (h->dxfer_len > 0 && h->dxferp == nullptr) __builtin_trap();
    if (h->dxfer_len == 0 && h->dxfer_direction != SG_DXFER_NONE) __builtin_trap();
    if (h->dxfer_len > 0 && h->dxfer_direction != SG_DXFER_FROM_DEV &&
        h->dxfer_direction != SG_DXFER_TO_DEV)
        __builtin_trap();
    if (h->timeout == 0) __builtin_trap();
    if (g_next >= g_answers.size()) {
        ++g_failures;
        errno = EIO;
        return -1;
    }
    const Answer &a = g_answers[g_next++];
    if (a.ioctlFails) {
        ++g_failures;
        errno = EIO;
        return -1;
    }
    // The kernel writes at most the length it was given: so does this one.
    if (h->dxfer_direction == SG_DXFER_FROM_DEV && !a.bytes.empty())
        std::memcpy(h->dxferp, a.bytes.data(), std::min<std::size_t>(a.bytes.size(), h->dxfer_len));
    h->host_status = a.hostStatus;
    h->driver_status = a.driverStatus;
    h->status = a.status;
    h->resid = a.resid;
    if (a.hostStatus != 0 || (a.driverStatus & 7) != 0) ++g_failures;
    return 0;
}

// A name for a disk: the kinds the kernel has, and bytes of the input (never '/' or NUL).
std::string DiskName(std::uint8_t kind, std::uint8_t arg) {
    switch (kind % 6) {
        case 0:
            return std::string("sd") + static_cast<char>('a' + arg % 26);
        case 1:
            return "sr" + std::to_string(arg % 12);
        case 2:
            return "loop" + std::to_string(arg % 4);
        case 3:
            return "nvme0n" + std::to_string(arg % 3);
        case 4:
            return std::string("sd") + static_cast<char>('a' + arg % 3) +
                   static_cast<char>('a' + arg / 3 % 3);
        default: {
            const char c = static_cast<char>(arg == '/' || arg == 0 || arg == '.' ? 'x' : arg);
            return std::string("d") + c;
        }
    }
}

void WriteFile(const fs::path &path, const std::vector<std::uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A private tree for this process, emptied before every input.
const fs::path &Root() {
    static const fs::path root =
        fs::temp_directory_path() / ("krt-fuzz-scsi-" + std::to_string(getpid()));
    return root;
}

struct Cleanup {
    ~Cleanup() {
        std::error_code error;
        fs::remove_all(Root(), error);
        platform::posix::SetStorageRoots("", "");
        platform::posix::SetSgIoctl(nullptr);
    }
};

// Builds the tree; returns the number of disks that have a `device`.
int BuildTree(fuzz::FuzzInput &in) {
    std::error_code error;
    fs::remove_all(Root(), error);
    const fs::path sys = Root() / "sys" / "block";
    const fs::path dev = Root() / "dev";
    fs::create_directories(sys, error);
    fs::create_directories(dev, error);
    int real = 0;
    for (int disks = in.Byte() % 8; disks > 0; --disks) {
        const std::uint8_t kind = in.Byte();
        const std::uint8_t arg = in.Byte();
        const std::uint8_t flags = in.Byte();
        const std::string name = DiskName(kind, arg);
        const fs::path disk = sys / name;
        if (fs::exists(disk, error)) continue;
        fs::create_directories(disk, error);
        if ((flags & 1) != 0) {
            fs::create_directories(disk / "device", error);
            ++real;
        }
        if ((flags & 2) != 0) WriteFile(disk / "removable", in.Bytes(in.Byte() % 8));
        if ((flags & 4) != 0 && (flags & 1) != 0)
            WriteFile(disk / "device" / "type", in.Bytes(in.Byte() % 8));
        if ((flags & 8) == 0) WriteFile(dev / name, {});
    }
    platform::posix::SetStorageRoots(sys.string(), dev.string());
    return real;
}

void ReadAnswers(fuzz::FuzzInput &in) {
    g_answers.clear();
    g_next = 0;
    g_failures = 0;
    while (!in.empty() && g_answers.size() < 64) {
        Answer a;
        const std::uint8_t flags = in.Byte();
        a.ioctlFails = (flags & 0x80) != 0;
        a.hostStatus = (flags & 0x40) != 0 ? in.Byte() : 0;
        a.driverStatus = (flags & 0x20) != 0 ? in.Byte() : 0;
        a.status = (flags & 0x10) != 0 ? in.Byte() : 0;
        // Residual counts: none, small, or beyond any request, of either sign.
        switch (flags & 3) {
            case 1:
                a.resid = in.Byte();
                break;
            case 2:
                a.resid = static_cast<std::int8_t>(in.Byte()) * 65536;
                break;
            case 3:
                a.resid = -static_cast<int>(in.Byte());
                break;
            default:
                break;
        }
        // A read's bytes: "U3" as a module identifies itself, or the input's.
        if ((flags & 0x0C) == 0x04)
            a.bytes = {0x55, 0x33};
        else
            a.bytes = in.Bytes(in.Byte() * 4u);
        g_answers.push_back(std::move(a));
    }
}

void CheckListing(int real) {
    const std::vector<platform::posix::BlockDisk> disks = platform::posix::ListWholeDisks();
    if (static_cast<int>(disks.size()) != real) __builtin_trap();
    for (std::size_t i = 0; i < disks.size(); ++i) {
        const std::uint32_t type = disks[i].driveType;
        if (type != platform::kDriveRemovable && type != platform::kDriveCdrom &&
            type != platform::kDriveFixed)
            __builtin_trap();
        if (i > 0 && strverscmp(disks[i - 1].name.c_str(), disks[i].name.c_str()) > 0)
            __builtin_trap();
    }
    disksListed.Reached(!disks.empty());
    int letters = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const char root[] = {letter, ':', '\0'};
        const std::uint32_t type = platform::posix::DriveType(root);
        if (type == platform::kDriveRemovable || type == platform::kDriveCdrom) {
            if (letter < 'C') __builtin_trap();
            ++letters;
        } else if (type != platform::kDriveNoRootDir) {
            __builtin_trap();
        }
    }
    lettered.Reached(letters > 0);
}

// The disk interface paths through buffers of every size around the one needed.
void CheckInterfacePaths() {
    platform::OsHandle set = platform::posix::OpenDiskInterfaces();
    if (!platform::IsOpen(set)) return;
    for (std::uint32_t i = 0;; ++i) {
        platform::DeviceInterface iface{};
        const platform::EnumResult found = platform::posix::EnumDiskInterface(set, i, &iface);
        if (found == platform::EnumResult::NoMoreItems) break;
        if (found != platform::EnumResult::Ok) continue;
        const int required = platform::posix::DiskInterfacePath(set, iface, nullptr, 0);
        if (required < 0) continue;
        const auto length = static_cast<std::size_t>(required);
        for (std::size_t size : {length, length + 1, length + 2}) {
            fuzz::GuardedBuffer path(size, 'x');
            const int got = platform::posix::DiskInterfacePath(
                set, iface, reinterpret_cast<char *>(path.data()), size);
            path.CheckGuard();
            // A path that fits is NUL-terminated within the buffer; one that does not fit is
            // refused or cut, never written past it.
            if (got >= 0 && static_cast<std::size_t>(got) < size &&
                std::memchr(path.data(), 0, size) == nullptr)
                __builtin_trap();
        }
    }
    platform::posix::DestroyDiskInterfaces(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    Cleanup cleanup;
    const int real = BuildTree(in);
    ReadAnswers(in);
    platform::posix::SetSgIoctl(ScriptedIoctl);

    CheckListing(real);
    CheckInterfacePaths();

    fuzz::GuardedBuffer letters(24 * sizeof(int));
    const int found = KRTGetUDiskNum(reinterpret_cast<int *>(letters.data()));
    letters.CheckGuard();
    if (found < 0 || found > 24 || found > real) __builtin_trap();
    identified.Reached(found > 0);

    for (int index = 0; index < 2 && g_next < g_answers.size(); ++index) {
        DeviceHandle *handle = nullptr;
        const int result = KRTOpenDeviceEx(&handle, DEVICE_UDISK, 0, 0, 2, index);
        if (result != 0) {
            // A link that opened before the password failed leaves its handle to close.
            if (handle != nullptr) KRTCloseDeviceEx(handle);
            continue;
        }
        opened.Reached();
        fuzz::GuardedBuffer tmpl(512);
        int length = -1;
        const int upload = KRTUpChar(handle, 0xFFFFFFFF, 1, tmpl.data(), &length);
        tmpl.CheckGuard();
        // Unwritten when the command could not be sent, else the count moved.
        if ((upload == -1 && length != -1) || (upload != -1 && (length < 0 || length > 512)))
            __builtin_trap();
        fuzz::GuardedBuffer table(32);
        fuzz::ExpectResult(KRTReadIndexTable(handle, 0xFFFFFFFF, 0, table.data()),
                           {-1, -2, -3, -4});
        table.CheckGuard();
        KRTCloseDeviceEx(handle);
    }
    refused.Reached(g_failures > 0);
    return 0;
}
