// SPDX-License-Identifier: MIT
// The Linux mass-storage layer: the disks of a /sys/block tree of the test's own, their drive
// letters and interface paths, and the SG_IO request as the kernel would receive it, seen
// through the layer's ioctl seam while the link drives the real platform.
#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "krt.h"
#include "link/links.h"
#include "platform/linux/scsi_sg.h"
#include "platform/platform.h"
#include "protocol/device_handle.h"

namespace krt::platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// One SG_IO as it reached the seam.
struct Seen {
    std::string node;  // the file the descriptor is open on
    int accessMode;    // O_RDONLY, O_WRONLY or O_RDWR, as the node was opened
    sg_io_hdr_t header;
    Bytes cdb;
    Bytes dataOut;
};

// What the seam answers with.
struct Script {
    std::set<std::string> answering;  // nodes that answer the identify command
    int resid = 0;
    unsigned char hostStatus = 0;
    unsigned short driverStatus = 0;
    unsigned char status = 0;
    int failWithErrno = 0;  // the ioctl itself fails
};

std::vector<Seen> g_seen;
Script g_script;

std::string NodeOf(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    std::error_code error;
    return fs::read_symlink(link, error).string();
}

int RecordingIoctl(int fd, sg_io_hdr *header) {
    Seen seen{NodeOf(fd), fcntl(fd, F_GETFL) & O_ACCMODE, *header, {}, {}};
    const auto *cdb = static_cast<const std::uint8_t *>(header->cmdp);
    seen.cdb.assign(cdb, cdb + header->cmd_len);
    if (header->dxfer_direction == SG_DXFER_TO_DEV) {
        const auto *data = static_cast<const std::uint8_t *>(header->dxferp);
        seen.dataOut.assign(data, data + header->dxfer_len);
    }
    g_seen.push_back(seen);
    if (g_script.failWithErrno != 0) {
        errno = g_script.failWithErrno;
        return -1;
    }
    auto *data = static_cast<std::uint8_t *>(header->dxferp);
    if (cdb[0] == 0x87 && header->dxfer_len >= 2 && g_script.answering.count(seen.node) != 0) {
        data[0] = 0x55;
        data[1] = 0x33;
    } else if (cdb[0] == 0x85) {
        for (unsigned i = 0; i < header->dxfer_len; ++i) data[i] = static_cast<std::uint8_t>(i + 1);
    }
    header->resid = g_script.resid;
    header->host_status = g_script.hostStatus;
    header->driver_status = g_script.driverStatus;
    header->status = g_script.status;
    return 0;
}

class ScsiSg : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("krt-scsi-sg-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "block");
        fs::create_directories(root_ / "dev");
        posix::SetStorageRoots((root_ / "block").string(), (root_ / "dev").string());
        posix::SetSgIoctl(RecordingIoctl);
        g_seen.clear();
        g_script = {};
    }
    void TearDown() override {
        if (handle_ != nullptr) protocol::CloseDevice(handle_);
        posix::SetSgIoctl(nullptr);
        posix::SetStorageRoots("", "");
        fs::remove_all(root_);
    }

    // A whole disk in the tree. scsiType 5 is a CD-ROM drive; `hardware` false leaves out
    // the device entry, as loop and ram disks have none; `node` false leaves out /dev/NAME.
    void AddDisk(const std::string &name, bool removable, int scsiType = 0, bool hardware = true,
                 bool node = true) {
        const fs::path disk = root_ / "block" / name;
        fs::create_directories(disk);
        std::ofstream(disk / "removable") << (removable ? "1\n" : "0\n");
        if (hardware) {
            fs::create_directories(disk / "device");
            std::ofstream(disk / "device" / "type") << scsiType << "\n";
        }
        if (node) std::ofstream(root_ / "dev" / name) << "";
    }
    std::string Node(const std::string &name) const { return (root_ / "dev" / name).string(); }

    // The usual machine: a fixed disk, a USB stick, two CD-ROM drives, a loop device, and a
    // CD-ROM drive whose node is missing.
    void UsualMachine() {
        AddDisk("sda", false);
        AddDisk("sdb", true);
        AddDisk("sr10", true, 5);
        AddDisk("sr0", true, 5);
        AddDisk("loop0", false, 0, false);
        AddDisk("sr2", true, 5, true, false);
    }

    // The node a link request on `handle` reaches.
    std::string NodeBehind(DeviceHandle *handle) {
        const std::uint8_t byte = 0;
        EXPECT_EQ(link::UDiskWriteData(handle, &byte, 1, 2000), 0);
        return g_seen.empty() ? "" : g_seen.back().node;
    }

    fs::path root_;
    DeviceHandle *handle_ = nullptr;
};

TEST_F(ScsiSg, WholeDisksInNameOrderWithTheirTypes) {
    UsualMachine();
    const std::vector<posix::BlockDisk> disks = posix::ListWholeDisks();
    std::vector<std::string> names;
    for (const posix::BlockDisk &d : disks) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"sda", "sdb", "sr0", "sr2", "sr10"}));
    EXPECT_EQ(disks[0].driveType, kDriveFixed);
    EXPECT_EQ(disks[1].driveType, kDriveRemovable);
    EXPECT_EQ(disks[2].driveType, kDriveCdrom);
}

TEST_F(ScsiSg, DriveLettersAreTheRemovableDisksAndCdromDrives) {
    UsualMachine();
    Platform &system = Native();
    struct Case {
        const char *root;
        std::uint32_t type;
        const char *volume;
        std::string node;
    };
    const Case cases[] = {
        {"C:", kDriveRemovable, "\\\\.\\C:", Node("sdb")},
        {"D:", kDriveCdrom, "\\\\.\\D:", Node("sr0")},
        {"E:", kDriveCdrom, "\\\\.\\E:", Node("sr2")},
        {"F:", kDriveCdrom, "\\\\.\\F:", Node("sr10")},
        {"G:", kDriveNoRootDir, "\\\\.\\G:", ""},
        {"B:", kDriveNoRootDir, "\\\\.\\B:", ""},
        {"C", kDriveNoRootDir, "\\\\.\\C", ""},
        {"C:\\", kDriveNoRootDir, "\\\\.\\C:\\", ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(system.StorageDriveType(c.root), c.type) << c.root;
        EXPECT_EQ(posix::StorageNodePath(c.volume), c.node) << c.volume;
    }
    EXPECT_EQ(posix::StorageNodePath("/dev/sdq"), "/dev/sdq");  // a device path as given
}

TEST_F(ScsiSg, AtMostTwentyFourLetters) {
    for (int i = 0; i < 26; ++i) AddDisk("sdz" + std::to_string(i), true);
    Platform &system = Native();
    EXPECT_EQ(system.StorageDriveType("Z:"), kDriveRemovable);
    EXPECT_EQ(posix::StorageNodePath("\\\\.\\Z:"), Node("sdz23"));
}

TEST_F(ScsiSg, CountingModulesIdentifiesEachLetteredNodeThatOpens) {
    UsualMachine();
    g_script.answering = {Node("sdb"), Node("sr10"), Node("sda")};
    int letters[24];
    std::fill(std::begin(letters), std::end(letters), -1);
    EXPECT_EQ(KRTGetUDiskNum(letters), 2);
    EXPECT_EQ(letters[0], 'C');  // sdb
    EXPECT_EQ(letters[1], 'F');  // sr10; sr2 (E:) has no node, sda no letter
    EXPECT_EQ(letters[2], -1);
    std::vector<std::string> asked;
    for (const Seen &s : g_seen) asked.push_back(s.node);
    EXPECT_EQ(asked, (std::vector<std::string>{Node("sdb"), Node("sr0"), Node("sr10")}));

    const sg_io_hdr_t &h = g_seen[0].header;
    EXPECT_EQ(h.interface_id, 'S');
    EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(h.cmd_len, 10);
    EXPECT_EQ(g_seen[0].cdb, (Bytes{0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(h.dxfer_len, 2u);
    EXPECT_EQ(h.timeout, 2000u);  // milliseconds: the 2 seconds of the request
    EXPECT_GT(h.mx_sb_len, 0);
    EXPECT_NE(h.sbp, nullptr);
}

TEST_F(ScsiSg, OpenSearchesLettersThenEveryWholeDisk) {
    UsualMachine();
    AddDisk("sdc", false);  // a module that shows as a fixed disk: no letter
    g_script.answering = {Node("sdb"), Node("sdc"), Node("sr10")};
    struct Case {
        int index;
        int result;
        std::string node;
    };
    // Letters: C: sdb, F: sr10. Disks: sda, sdb (0), sdc (1), sr0, sr2 (no node), sr10 (2).
    const Case cases[] = {
        {0, 0, Node("sdb")}, {1, 0, Node("sr10")}, {2, 0, Node("sr10")}, {3, -1, ""}};
    for (const Case &c : cases) {
        DeviceHandle *handle = nullptr;
        ASSERT_EQ(link::UDiskOpen(&handle, c.index, 64), c.result) << c.index;
        if (c.result != 0) continue;
        handle_ = handle;
        EXPECT_EQ(NodeBehind(handle), c.node) << c.index;
        EXPECT_EQ(protocol::CloseDevice(handle), 0);
        handle_ = nullptr;
    }
}

TEST_F(ScsiSg, DataRequestsAsTheKernelReceivesThem) {
    AddDisk("sdb", true);
    handle_ = protocol::NewDeviceHandle(DEVICE_UDISK, 64);
    handle_->hDevice = Native().StorageOpen("\\\\.\\C:");
    ASSERT_TRUE(IsOpen(handle_->hDevice));

    const Bytes frame{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05};
    ASSERT_EQ(link::UDiskWriteData(handle_, frame.data(), 12, 8000), 0);
    const Seen &write = g_seen.back();
    EXPECT_EQ(write.header.dxfer_direction, SG_DXFER_TO_DEV);
    EXPECT_EQ(write.cdb, (Bytes{0x86, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(write.header.dxfer_len, 12u);
    EXPECT_EQ(write.header.timeout, 8000u);
    EXPECT_EQ(write.dataOut, frame);

    std::uint8_t one = 0;
    int count = 1;
    ASSERT_EQ(link::UDiskReadData(handle_, &one, &count, 1), 0);
    const Seen &read = g_seen.back();
    EXPECT_EQ(read.header.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(read.cdb[0], 0x85);
    EXPECT_EQ(read.header.dxfer_len, 2u);
    EXPECT_EQ(read.header.timeout, 2000u);
    EXPECT_EQ(one, 1);
    EXPECT_EQ(count, 1);

    ASSERT_EQ(link::UDiskWriteData(handle_, frame.data(), 0, 2000), 0);
    EXPECT_EQ(g_seen.back().header.dxfer_direction, SG_DXFER_NONE);

    // The longest wait the request can carry saturates the kernel's millisecond field.
    ASSERT_EQ(link::UDiskWriteData(handle_, frame.data(), 12, 0xFFFFFFFF), 0);
    EXPECT_EQ(g_seen.back().header.timeout, UINT_MAX);
}

TEST_F(ScsiSg, OutcomesOfTheRequest) {
    AddDisk("sdb", true);
    handle_ = protocol::NewDeviceHandle(DEVICE_UDISK, 64);
    handle_->hDevice = Native().StorageOpen("\\\\.\\C:");
    struct Case {
        const char *what;
        Script script;
        int result;
        int count;
    };
    const Case cases[] = {
        {"all moved", {{}, 0, 0, 0, 0, 0}, 0, 10},
        {"a residue", {{}, 3, 0, 0, 0, 0}, 0, 7},
        {"a residue beyond the request", {{}, 50, 0, 0, 0, 0}, 0, 0},
        {"a check condition with sense data is the device's status", {{}, 0, 0, 0x08, 2, 0}, 0, 10},
        {"the adapter timed out", {{}, 10, 0x03, 0, 0, 0}, 1, 0},
        {"the driver failed", {{}, 0, 0, 0x06, 0, 0}, 1, 10},
        {"the ioctl failed", {{}, 0, 0, 0, 0, EIO}, 1, 0},
    };
    for (const Case &c : cases) {
        g_script = c.script;
        SetLastOsError(0);
        Bytes buffer(10);
        int count = 10;
        EXPECT_EQ(link::UDiskReadData(handle_, buffer.data(), &count, 2000), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
        if (c.result != 0) {
            EXPECT_NE(LastOsError(), 0) << c.what;
        }
    }
}

TEST_F(ScsiSg, TheKernelRefusesARequestOnAFileThatIsNoDevice) {
    posix::SetSgIoctl(nullptr);  // the real ioctl
    AddDisk("sdb", true);
    const OsHandle file = Native().StorageOpen(Node("sdb").c_str());
    ASSERT_TRUE(IsOpen(file));
    std::uint8_t answer[2] = {0, 0};
    ScsiRequest request;
    request.cdb[0] = 0x87;
    request.data = answer;
    request.length = 2;
    request.timeoutSeconds = 2;
    SetLastOsError(0);
    EXPECT_FALSE(Native().ScsiPassThroughDirect(file, request));
    EXPECT_EQ(LastOsError(), ENOTTY);
    EXPECT_EQ(request.transferred, 0u);
    EXPECT_TRUE(Native().CloseHandle(file));
    EXPECT_EQ(Native().StorageOpen(Node("missing").c_str()), kInvalidHandle);
    EXPECT_EQ(LastOsError(), ENOENT);
}

TEST_F(ScsiSg, TheInterfaceSetListsEveryWholeDisk) {
    UsualMachine();
    Platform &system = Native();
    const OsHandle set = system.GetDeviceInterfaceSet(kDiskInterfaceClass);
    ASSERT_TRUE(IsOpen(set));
    std::vector<std::string> paths;
    DeviceInterface iface{};
    for (std::uint32_t i = 0;
         system.EnumDeviceInterface(set, kDiskInterfaceClass, i, &iface) == EnumResult::Ok; ++i) {
        const int length = system.GetDeviceInterfacePath(set, iface, nullptr, 0);
        ASSERT_GT(length, 0);
        std::string path(static_cast<std::size_t>(length) + 1, 'x');
        // One byte short of the NUL: left alone, the length still told.
        EXPECT_EQ(system.GetDeviceInterfacePath(set, iface, path.data(), path.size() - 1), length);
        EXPECT_EQ(path, std::string(path.size(), 'x'));
        ASSERT_EQ(system.GetDeviceInterfacePath(set, iface, path.data(), path.size()), length);
        paths.push_back(path.c_str());
    }
    EXPECT_EQ(LastOsError(), 259);  // no more items
    EXPECT_EQ(paths, (std::vector<std::string>{Node("sda"), Node("sdb"), Node("sr0"), Node("sr2"),
                                               Node("sr10")}));
    EXPECT_TRUE(system.DestroyDeviceInterfaceSet(set));
    // No other class has interfaces here: the module's USB driver is a Windows one.
    const Guid usbClass{
        0x76228C66, 0x9584, 0x42D3, {0x96, 0x32, 0xEB, 0xAD, 0x0A, 0x23, 0x0D, 0x13}};
    EXPECT_FALSE(IsOpen(system.GetDeviceInterfaceSet(usbClass)));
}

TEST_F(ScsiSg, EveryProbedNodeIsOpenedReadOnly) {
    // The first search meets the removable disks, the second every disk, the system's own
    // included: none of them is opened for writing.
    UsualMachine();
    DeviceHandle *handle = nullptr;
    EXPECT_EQ(link::UDiskOpen(&handle, 9, 64), -1);
    ASSERT_FALSE(g_seen.empty());
    std::set<std::string> nodes;
    for (const Seen &seen : g_seen) {
        EXPECT_EQ(seen.accessMode, O_RDONLY) << seen.node;
        EXPECT_EQ(seen.cdb, (Bytes{0x87, 0, 0, 0, 0, 0, 0, 0, 0, 0})) << seen.node;
        EXPECT_EQ(seen.header.dxfer_len, 2u) << seen.node;
        nodes.insert(seen.node);
    }
    EXPECT_EQ(nodes.count(Node("sda")), 1u);  // a fixed disk, asked only to identify itself
}

}  // namespace
}  // namespace krt::platform
