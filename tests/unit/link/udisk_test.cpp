// SPDX-License-Identifier: MIT
// The mass-storage link on the recording fake: the drive-letter scan and the disk interface
// search, the identify command, the pass-through records of sends, replies, raw data and
// images (opcodes, directions, lengths, time-outs), the counts the system reports, and every
// scripted fault. Nothing may stay open after a search, whatever it found.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_module.h"
#include "krt.h"
#include "link/links.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "protocol/dispatch.h"
#include "protocol/instructions.h"
#include "protocol/packet.h"

namespace krt::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;
using platform::FakeScsiDisk;
using platform::ScsiRequest;

// The calls that start with `prefix`, in order.
Calls Only(const Calls &calls, const std::string &prefix) {
    Calls out;
    // A call shorter than the prefix compares as unequal, because compare takes at most the
    // characters that are there. Short entries are skipped, not an error.
    for (const std::string &call : calls)
        if (call.compare(0, prefix.size(), prefix) == 0) out.push_back(call);
    return out;
}

// Each test gets its own fixture and so a fresh fake. Tests script disks through storage_, run the
// link or the public calls, then read back fake_.calls, storage_.requests and written_. The tests
// that loop over cases reset by hand whatever the last case left in those.
class UDiskOnFake : public ::testing::Test {
protected:
    void TearDown() override {
        // The record is closed here, while scoped_ still stands, because closing goes through the
        // fake platform. Tests that close their own handle leave handle_ null.
        if (handle_ != nullptr) protocol::CloseDevice(handle_);
    }

    // A record on an open fake disk, as UDiskOpen would leave it.
    DeviceHandle *HandleOn(const std::string &name) {
        // The disk is opened directly, with no identify request, so the first request a test makes
        // is request 0. TearDown closes only the record stored last, so a test should call this
        // once.
        DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_UDISK, 128);
        handle->hDevice = fake_.StorageOpen(name.c_str());
        handle_ = handle;
        return handle;
    }

    // A disk whose reads give `reply` (as far as asked) and whose writes are kept in written_.
    FakeScsiDisk &ScriptedVolume(char letter) {
        // The callback reads reply_ when a request arrives, not when the volume is added, so a
        // test can change the reply between requests. Identify requests are answered from
        // identifyAnswer and leave reply_ and written_ alone.
        FakeScsiDisk &disk = storage_.AddVolume(letter);
        disk.onData = [this](ScsiRequest &r) {
            auto *bytes = static_cast<std::uint8_t *>(r.data);
            if (r.dataIn) {
                // The copy is held to the smaller of the two lengths, and that number is reported
                // as moved. With 100 bytes in reply_ and a request of 512, the link sees a short
                // transfer of 100.
                const std::size_t n = std::min<std::size_t>(reply_.size(), r.length);
                std::copy_n(reply_.begin(), n, bytes);
                r.transferred = static_cast<std::uint32_t>(n);
            } else {
                // A write of zero bytes still adds an empty entry, so the size of written_ counts
                // write requests. The image test relies on this for a count of 1, whose halves are
                // both empty.
                written_.emplace_back(bytes, bytes + r.length);
                r.transferred = r.length;
            }
            return true;
        };
        return disk;
    }

    // The index counts every request since the list was last cleared, identify requests included.
    // The checked access throws when the request was never made, which fails the test instead of
    // reading past the end.
    const ScsiRequest &Request(std::size_t i) const { return storage_.requests.at(i).request; }

    // Declaration order matters: fake_ and storage_ are references into scoped_, so it has to be
    // constructed before them and destroyed after them.
    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    platform::FakeStorage &storage_ = fake_.storage;
    DeviceHandle *handle_ = nullptr;
    Bytes reply_;
    std::vector<Bytes> written_;
};

// ---- the drive-letter scan ----

TEST_F(UDiskOnFake, CountsTheLettersBehindWhichAModuleAnswers) {
    struct Volume {
        char letter;
        std::uint32_t type;
        bool opens;
        Bytes answer;
    };
    // These two bytes are the ASCII text "U3", the answer that marks a module. The cases further
    // down show that both bytes must match, in this order.
    const Bytes u3{0x55, 0x33};
    struct Case {
        const char *what;
        std::vector<Volume> volumes;
        // Letters are reported as character codes: 67 is C, 69 is E and 90 is Z.
        std::vector<int> letters;
    };
    const Case cases[] = {
        {"no volume at all", {}, {}},
        {"E: and G: answer", {{'E', 2, true, u3}, {'G', 2, true, u3}}, {69, 71}},
        {"a CD-ROM drive counts, a fixed disk and a network drive are not asked",
         {{'C', 3, true, u3}, {'D', 5, true, u3}, {'F', 4, true, u3}},
         {68}},
        {"C: and Z:, the ends of the scan", {{'C', 2, true, u3}, {'Z', 5, true, u3}}, {67, 90}},
        {"A: and B: are never scanned", {{'A', 2, true, u3}, {'B', 2, true, u3}}, {}},
        {"a volume that does not open is passed over",
         {{'E', 2, false, u3}, {'F', 2, true, u3}},
         {70}},
        {"other answers are no module",
         {{'E', 2, true, {0x33, 0x55}},
          {'F', 2, true, {0x55, 0x34}},
          {'G', 2, true, {0x55}},
          {'H', 2, true, {}}},
         {}},
    };
    for (const Case &c : cases) {
        // Assigning through the reference empties the fake's own storage: its volumes, scripted
        // faults and recorded requests. Handles left open would be forgotten here too, so the leak
        // check has to come at the end of each case.
        storage_ = {};
        fake_.calls.clear();
        for (const Volume &v : c.volumes) {
            FakeScsiDisk &disk = storage_.AddVolume(v.letter, v.type);
            disk.opens = v.opens;
            disk.identifyAnswer = v.answer;
        }
        // There are 24 slots because the scan covers C to Z. The filler -7 is no letter code, so
        // the loop below can tell that slots past the count were not written: with E: and G:
        // found, slots 0 and 1 hold 69 and 71 and the other 22 keep -7.
        std::vector<int> letters(24, -7);
        const int n = KRTGetUDiskNum(letters.data());
        EXPECT_EQ(n, static_cast<int>(c.letters.size())) << c.what;
        for (std::size_t i = 0; i < 24; ++i)
            EXPECT_EQ(letters[i], i < c.letters.size() ? c.letters[i] : -7) << c.what << " " << i;
        EXPECT_EQ(fake_.OpenHandles(), 0) << c.what;
        // The letter list is optional. Without it the scan runs again and must come to the same
        // count.
        EXPECT_EQ(KRTGetUDiskNum(nullptr), n) << c.what;
    }
}

TEST_F(UDiskOnFake, ScanAsksEveryLetterInOrderAndIdentifiesEachVolumeOnce) {
    // E: is added before D:, yet D: is expected first in the calls below. The order comes from the
    // alphabet and not from the order in which volumes were added.
    storage_.AddVolume('E');
    storage_.AddVolume('D', platform::kDriveCdrom).identifyAnswer = {0, 0};
    EXPECT_EQ(KRTGetUDiskNum(nullptr), 1);
    const Calls types = Only(fake_.calls, "StorageDriveType");
    // The drive type is asked for all 24 letters, although only two have a volume behind them.
    // Opening and identifying happen only for those two.
    ASSERT_EQ(types.size(), 24u);
    EXPECT_EQ(types.front(), "StorageDriveType C:");
    EXPECT_EQ(types.back(), "StorageDriveType Z:");
    EXPECT_EQ(Only(fake_.calls, "StorageOpen"),
              (Calls{"StorageOpen \\\\.\\D:", "StorageOpen \\\\.\\E:"}));
    EXPECT_EQ(Only(fake_.calls, "ScsiPassThroughDirect"),
              (Calls{"ScsiPassThroughDirect \\\\.\\D: 0x87 in 2 2s",
                     "ScsiPassThroughDirect \\\\.\\E: 0x87 in 2 2s"}));
    // Both volumes are closed again, the one that answered as a module as well as the one that did
    // not, since counting keeps nothing open.
    EXPECT_EQ(fake_.CountCalls("CloseHandle"), 2);
    EXPECT_EQ(fake_.CountCalls("GetDeviceInterfaceSet"), 0);  // counting uses the letters only
}

TEST_F(UDiskOnFake, FailedIdentifyRequestIsNoModuleAndTheAnswerBufferIsClearedFirst) {
    storage_.AddVolume('E');
    // The numbers in failingRequests are positions in storage_.requests counted from 0, so this
    // makes the first identify request fail although the volume would answer correctly.
    storage_.failingRequests = {0};
    EXPECT_EQ(KRTGetUDiskNum(nullptr), 0);

    // A request that goes through but moves nothing leaves the cleared buffer: no "U3".
    storage_.failingRequests.clear();
    storage_.Find("\\\\.\\E:")->identifyAnswer = {};
    EXPECT_EQ(KRTGetUDiskNum(nullptr), 0);
    EXPECT_EQ(fake_.OpenHandles(), 0);
}

TEST_F(UDiskOnFake, IdentifyRecordIsTheFixedOne) {
    DeviceHandle *handle = HandleOn(storage_.AddVolume('E').name);
    // The probe returns 0 for a module and non-zero otherwise. This is the opposite sense to
    // UDiskSend and UDiskReceive, which return 1 on success.
    ASSERT_EQ(UDiskProbe(handle->hDevice), 0);
    const ScsiRequest &r = Request(0);
    EXPECT_EQ(r.cdb[0], 0x87);
    // The whole 16-byte command field is checked, not just the 10 bytes declared as its length, so
    // stray contents behind the command would be noticed too.
    for (int i = 1; i < 16; ++i) EXPECT_EQ(r.cdb[i], 0) << i;
    EXPECT_EQ(r.cdbLength, 10);
    EXPECT_TRUE(r.dataIn);
    EXPECT_EQ(r.length, 2u);
    EXPECT_EQ(r.timeoutSeconds, 2u);
    EXPECT_NE(UDiskProbe(platform::kInvalidHandle), 0);
    EXPECT_NE(UDiskProbe(nullptr), 0);
    // The count is still 1, so the invalid and the null handle were refused before a request was
    // issued.
    EXPECT_EQ(storage_.requests.size(), 1u);
}

// ---- opening ----

struct OpenCase {
    const char *what;
    std::vector<char> lettered;           // modules behind these letters
    std::vector<std::string> interfaces;  // disk interfaces, "-" for one that is no module
    // The index counts modules, not letters or disks. Volumes and disks that give another answer
    // do not use up a number.
    int index;
    int result;
    const char *opened;  // the name of the volume or disk that became hDevice
};

TEST_F(UDiskOnFake, OpenFindsTheIndexedModuleByLetterThenByDiskInterface) {
    // The letter scan runs first, and if it does not reach the index, the disk search starts
    // counting again from 0. With E: lettered and index 1, disk-E is met as number 0. If no other
    // disk answers, the open fails; with "-" and disk-2 behind it, "-" is not counted and disk-2
    // becomes number 1.
    const OpenCase cases[] = {
        {"index 0, a lettered module", {'E'}, {"disk-E"}, 0, 0, "\\\\.\\E:"},
        {"index 1, the second letter", {'E', 'G'}, {}, 1, 0, "\\\\.\\G:"},
        {"index 0, a module without a letter", {}, {"-", "disk-1"}, 0, 0, "disk-1"},
        {"index 1 with one lettered module: the disk search meets it again as 0",
         {'E'},
         {"disk-E"},
         1,
         -1,
         nullptr},
        {"index 1: the disk search counts from 0 over all answering disks",
         {'E'},
         {"disk-E", "-", "disk-2"},
         1,
         0,
         "disk-2"},
        {"no module anywhere", {}, {"-"}, 0, -1, nullptr},
        {"index beyond every module", {'E'}, {"disk-E"}, 5, -1, nullptr},
    };
    for (const OpenCase &c : cases) {
        storage_ = {};
        fake_.calls.clear();
        for (char letter : c.lettered) storage_.AddVolume(letter);
        for (const std::string &path : c.interfaces)
            storage_.AddInterfaceDisk(path).identifyAnswer =
                path == "-" ? Bytes{0, 0} : Bytes{0x55, 0x33};
        DeviceHandle *handle = nullptr;
        ASSERT_EQ(UDiskOpen(&handle, c.index, 64), c.result) << c.what;
        // A failed open leaves the caller's pointer as it was, here null, and has closed every
        // disk it tried on the way.
        if (c.result != 0) {
            EXPECT_EQ(handle, nullptr) << c.what;
            EXPECT_EQ(fake_.OpenHandles(), 0) << c.what;
            continue;
        }
        ASSERT_NE(handle, nullptr) << c.what;
        EXPECT_EQ(handle->type, DEVICE_UDISK);
        EXPECT_EQ(handle->packetSize, 64);
        // A disk record uses only hDevice. Both pipe members hold the invalid handle, so the
        // single open handle counted below is the disk itself.
        EXPECT_EQ(handle->hPipeOut, platform::kInvalidHandle);
        EXPECT_EQ(handle->hPipeIn, platform::kInvalidHandle);
        // The fake maps each open handle to the name it was opened with, which proves which disk
        // was chosen. The lookup throws if the handle had already been closed.
        EXPECT_EQ(storage_.open.at(handle->hDevice), c.opened) << c.what;
        EXPECT_EQ(fake_.OpenHandles(), 1) << c.what;  // the chosen one, and nothing else
        EXPECT_EQ(protocol::CloseDevice(handle), 0);
        EXPECT_EQ(fake_.OpenHandles(), 0) << c.what;
    }
}

TEST_F(UDiskOnFake, ALetteredModuleIsOpenedWithoutTheDiskSearch) {
    // F: is added first, but index 1 still means the second letter in the alphabet. E: is
    // therefore number 0 and F: is number 1.
    storage_.AddVolume('F');
    storage_.AddVolume('E');
    storage_.AddInterfaceDisk("disk-E");
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(UDiskOpen(&handle, 1, 32), 0);
    handle_ = handle;
    EXPECT_EQ(storage_.open.at(handle->hDevice), "\\\\.\\F:");
    EXPECT_EQ(fake_.CountCalls("GetDeviceInterfaceSet"), 0);
    // The scan stopped at F: and closed E:, which it met first.
    EXPECT_EQ(fake_.calls.back(), "ScsiPassThroughDirect \\\\.\\F: 0x87 in 2 2s");
    EXPECT_EQ(fake_.CountCalls("CloseHandle"), 1);
}

TEST_F(UDiskOnFake, NegativeIndexSearchesNothing) {
    storage_.AddVolume('E');
    // This address is only compared and is not followed. It stands in for whatever the caller had
    // in the variable and shows that a refused index leaves it alone.
    DeviceHandle *handle = reinterpret_cast<DeviceHandle *>(0x1234);
    EXPECT_EQ(UDiskOpen(&handle, -1, 32), -1);
    EXPECT_EQ(handle, reinterpret_cast<DeviceHandle *>(0x1234));  // nothing stored
    EXPECT_TRUE(fake_.calls.empty());
    EXPECT_EQ(UDiskOpen(nullptr, 0, 32), -1);
    EXPECT_TRUE(fake_.calls.empty());
}

TEST_F(UDiskOnFake, DiskSearchWalksTheInterfaceSetAndReleasesEverything) {
    // The three disks take the three ways through the loop: disk-a opens but is no module, disk-b
    // does not open, and disk-c answers and ends the search.
    storage_.AddInterfaceDisk("disk-a").identifyAnswer = {0, 0};
    storage_.AddInterfaceDisk("disk-b").opens = false;
    storage_.AddInterfaceDisk("disk-c");
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(UDiskOpen(&handle, 0, 32), 0);
    handle_ = handle;
    // Only disk-a is closed: disk-b gave no handle to close, and the handle of disk-c stays open
    // as the record's hDevice. The interface set is destroyed after the match is found and before
    // the open returns, and no fourth interface is enumerated.
    const Calls expected{
        "GetDeviceInterfaceSet {53F56307-B6BF-11D0-94F2-00A0C91EFB8B}",
        "EnumDeviceInterface 0x100 0",
        "GetDeviceInterfacePath 0x100 0 512",
        "StorageOpen disk-a",
        "ScsiPassThroughDirect disk-a 0x87 in 2 2s",
        "CloseHandle 0x101",
        "EnumDeviceInterface 0x100 1",
        "GetDeviceInterfacePath 0x100 1 512",
        "StorageOpen disk-b",
        "EnumDeviceInterface 0x100 2",
        "GetDeviceInterfacePath 0x100 2 512",
        "StorageOpen disk-c",
        "ScsiPassThroughDirect disk-c 0x87 in 2 2s",
        "DestroyDeviceInterfaceSet 0x100",
    };
    // Only the tail of the recording is compared, because the letter scan has already added its
    // own calls in front of the disk search.
    const Calls calls(fake_.calls.end() - static_cast<std::ptrdiff_t>(expected.size()),
                      fake_.calls.end());
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(fake_.OpenHandles(), 1);
}

TEST_F(UDiskOnFake, DiskSearchFaults) {
    struct Case {
        const char *what;
        bool setFails;
        // Both positions are counted from 0 over the interface disks, and -1 means that no fault
        // is scripted.
        int enumFailsAt;
        int pathFailsAt;
        int result;
    };
    // The module is disk-2, behind two disks that do not answer as one. A failed path lookup or
    // enumeration at 0 or 1 ends the whole search, even though disk-2 would have answered. A fault
    // at position 3 does no harm, since the search stops at 2.
    const Case cases[] = {
        {"the interface set is not available", true, -1, -1, -1},
        {"the detail record of the first disk cannot be fetched", false, -1, 0, -1},
        {"the detail record of a later disk cannot be fetched", false, -1, 1, -1},
        {"the enumeration fails before the module: the search ends", false, 1, -1, -1},
        {"the enumeration fails after the module", false, 3, -1, 0},
    };
    for (const Case &c : cases) {
        storage_ = {};
        storage_.AddInterfaceDisk("disk-0").identifyAnswer = {0, 0};
        storage_.AddInterfaceDisk("disk-1").identifyAnswer = {0, 0};
        storage_.AddInterfaceDisk("disk-2");
        storage_.interfaceSetFails = c.setFails;
        storage_.enumFailsAt = c.enumFailsAt;
        storage_.pathFailsAt = c.pathFailsAt;
        DeviceHandle *handle = nullptr;
        EXPECT_EQ(UDiskOpen(&handle, 0, 32), c.result) << c.what;
        EXPECT_EQ(handle != nullptr, c.result == 0) << c.what;
        EXPECT_EQ(storage_.interfaceSet, nullptr) << c.what;  // released on every path
        if (handle != nullptr) protocol::CloseDevice(handle);
        EXPECT_EQ(fake_.OpenHandles(), 0) << c.what;
    }
}

TEST_F(UDiskOnFake, AFailedOpenReportsTheFirstRealFailureOfTheSearch) {
    // The error codes the fake gives: 5 access denied, 1117 a failed request or enumeration.
    struct Case {
        const char *what;
        std::function<void(platform::FakeStorage &)> script;
        int osError;
    };
    const Case cases[] = {
        {"nothing failed, no module answered: the end of the enumeration is no error",
         [](platform::FakeStorage &s) {
             s.AddVolume('E').identifyAnswer = {0, 0};
             s.AddInterfaceDisk("disk-0").identifyAnswer = {0, 0};
         },
         0},
        {"a volume without access rights",
         [](platform::FakeStorage &s) {
             // The later disk opens without trouble and merely is no module, so the refused open
             // of E: remains the failure that is reported.
             s.AddVolume('E').opens = false;
             s.AddInterfaceDisk("disk-0").identifyAnswer = {0, 0};
         },
         5},
        {"a disk without access rights, after a volume that is no module",
         [](platform::FakeStorage &s) {
             // A wrong identify answer is not a failure and sets no error. The first real one is
             // the refused open of disk-0, and the successful request to disk-1 afterwards must
             // not wipe it out.
             s.AddVolume('E').identifyAnswer = {0, 0};
             s.AddInterfaceDisk("disk-0").opens = false;
             s.AddInterfaceDisk("disk-1").identifyAnswer = {0, 0};
         },
         5},
        {"the system refuses the identify request",
         [](platform::FakeStorage &s) {
             s.AddVolume('E');
             s.failingRequests = {0, 1, 2, 3};
         },
         1117},
        {"the enumeration breaks off",
         [](platform::FakeStorage &s) {
             // This disk would answer as a module, but the enumeration already fails at position
             // 0, before its path can be fetched.
             s.AddInterfaceDisk("disk-0");
             s.enumFailsAt = 0;
         },
         1117},
    };
    for (const Case &c : cases) {
        storage_ = {};
        c.script(storage_);
        // A stale error from earlier work is planted here. If the open did not set the reported
        // code itself, the case in which nothing failed would show 999 instead of 0.
        platform::SetLastOsError(999);
        DeviceHandle *handle = nullptr;
        // The link's -1 reaches the public caller as KRT_ERR_SEND for each of these causes, so the
        // system error code read afterwards is what tells them apart.
        EXPECT_EQ(KRTOpenDeviceEx(&handle, DEVICE_UDISK, 0, 0, 1, 0), KRT_ERR_SEND) << c.what;
        EXPECT_EQ(handle, nullptr) << c.what;
        EXPECT_EQ(KRTGetLastOsError(nullptr, 0), c.osError) << c.what;
        EXPECT_EQ(fake_.OpenHandles(), 0) << c.what;
    }
}

TEST_F(UDiskOnFake, OpenDeviceVerifiesThePasswordOverTheChosenVolume) {
    ScriptedVolume('E');
    reply_ = test::AckFrame(0x00);
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_UDISK, 0, 0, 1, 0), 0);
    handle_ = handle;
    EXPECT_EQ(handle->packetSize, 64);
    ASSERT_EQ(written_.size(), 1u);
    // The frame is the two header bytes, the address, packet type 0x01, the length 0x0007, command
    // 0x13, four password bytes and the checksum. The length covers command, password and
    // checksum: 1 + 4 + 2 = 7. The checksum adds everything from the type on: 0x01 + 0x07 + 0x13 =
    // 0x1B.
    EXPECT_EQ(written_[0], (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0x13, 0, 0,
                                  0, 0, 0x00, 0x1B}));
    // The order is identify, send, reply. The send of 16 bytes is the frame above, and the 64
    // bytes asked for as a reply match the record's packetSize.
    EXPECT_EQ(Only(fake_.calls, "ScsiPassThroughDirect"),
              (Calls{"ScsiPassThroughDirect \\\\.\\E: 0x87 in 2 2s",
                     "ScsiPassThroughDirect \\\\.\\E: 0x86 out 16 2s",
                     "ScsiPassThroughDirect \\\\.\\E: 0x85 in 64 2s"}));
}

// ---- sending and receiving ----

// A body with a payload of `payloadLength` bytes.
Bytes Body(int payloadLength) {
    // The five extra bytes are one for the type, two for the length and two for the checksum. The
    // header and address, another six bytes, are added when the link wraps the body into a frame.
    Bytes body(static_cast<std::size_t>(payloadLength) + 5, 0x11);
    const Bytes payload(static_cast<std::size_t>(payloadLength), 0x11);
    protocol::BuildPacketBody(body.data(), protocol::PID_DATA, payloadLength, payload.data());
    return body;
}

TEST_F(UDiskOnFake, SendWritesOneFrameOrNothing) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    struct Case {
        int payloadLength;
        int result;
    };
    // The limit is a frame of 350 bytes: a payload of 339 gives 339 + 11 = 350 and goes out, while
    // 340 gives 351 and is refused. A refusal must leave no partial write behind.
    const Case cases[] = {{0, 1}, {339, 1}, {340, 0}, {341, 0}, {342, 0}, {346, 0}};
    for (const Case &c : cases) {
        written_.clear();
        const Bytes body = Body(c.payloadLength);
        EXPECT_EQ(UDiskSend(handle, 0x01020304, body.data(), 2000), c.result) << c.payloadLength;
        ASSERT_EQ(written_.size(), c.result == 1 ? 1u : 0u) << c.payloadLength;
        if (c.result == 1) {
            EXPECT_EQ(written_[0].size(), static_cast<std::size_t>(c.payloadLength) + 11);
            // The address goes out with its highest byte first, so 0x01020304 appears in the frame
            // as 01 02 03 04.
            EXPECT_EQ(Bytes(written_[0].begin(), written_[0].begin() + 6),
                      (Bytes{0xEF, 0x01, 0x01, 0x02, 0x03, 0x04}));
        }
    }
    const std::size_t before = storage_.requests.size();
    const Bytes body = Body(1);
    EXPECT_EQ(UDiskSend(handle, 0, nullptr, 2000), 0);
    EXPECT_EQ(UDiskSend(nullptr, 0, body.data(), 2000), 0);
    // A pointer with all bits set is the value of an invalid handle in a record's place. It must
    // be refused before it is followed, just like null.
    EXPECT_EQ(UDiskSend(reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0}), 0, body.data(), 2000),
              0);
    EXPECT_EQ(storage_.requests.size(), before);
    // The number of requests made so far is the position of the next one, so exactly the next send
    // fails.
    storage_.failingRequests = {static_cast<int>(before)};
    EXPECT_EQ(UDiskSend(handle, 0, body.data(), 2000), 0);
}

TEST_F(UDiskOnFake, ReceiveTakesTheFrameApartWithoutTheChecksum) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    // The frame has 14 bytes: six of header and address, type 0x07, length 0x0005, three payload
    // bytes and the checksum. The body handed back is type, length and payload, 1 + 2 + 3 = 6
    // bytes.
    const Bytes ack = test::AckFrame(0x02, {0xAA, 0xBB});
    Bytes badSum = ack;
    badSum.back() ^= 0xFF;
    Bytes overLong = ack;
    overLong[8] = 0x10;  // claims more than was read
    Bytes tooBig = test::PacketFrame(protocol::PID_ACK, Bytes(350, 0x5A));  // body of 353
    Bytes fits = test::PacketFrame(protocol::PID_ACK, Bytes(347, 0x5A));    // body of 350
    struct Case {
        const char *what;
        Bytes frame;
        int replySize;
        int result;
        std::size_t bodyLength;
    };
    // Two limits apply. The frame must fit in what was read: a length of 0x10 needs 9 + 16 = 25
    // bytes where 14 came, and a reply size of 12 cuts the frame short. The body must also fit the
    // caller's buffer, so 3 + 347 = 350 passes and 3 + 350 = 353 is refused.
    const Case cases[] = {
        {"an acknowledgement", ack, 64, 1, 6},
        {"a wrong checksum is not examined", badSum, 64, 1, 6},
        {"a length field beyond the bytes read", overLong, 64, 0, 0},
        {"a frame cut by the reply size", ack, 12, 0, 0},
        {"a body that fills the caller's buffer", fits, 512, 1, 350},
        {"a body larger than the caller's buffer", tooBig, 512, 0, 0},
        {"the largest reply size", ack, 1024, 1, 6},
        {"a reply size of 1025", ack, 1025, 0, 0},
        {"a negative reply size", ack, -1, 0, 0},
    };
    for (const Case &c : cases) {
        reply_ = c.frame;
        const std::size_t before = storage_.requests.size();
        // The 16 spare bytes filled with 0xCC lie behind the size the link may write. A copy that
        // ran over would change the first of them, which is checked for each reply size that
        // reaches the disk.
        Bytes body(protocol::kBufferSize + 16, 0xCC);
        EXPECT_EQ(UDiskReceive(handle, body.data(), c.replySize, 1000), c.result) << c.what;
        // Reply sizes outside 0 to 1024 are refused before a request is made. The remaining checks
        // need that request, so these cases end here.
        if (c.replySize < 0 || c.replySize > 1024) {
            EXPECT_EQ(storage_.requests.size(), before) << c.what;
            continue;
        }
        ASSERT_EQ(storage_.requests.size(), before + 1) << c.what;
        EXPECT_EQ(storage_.requests.back().request.length, static_cast<std::uint32_t>(c.replySize));
        if (c.result == 1) {
            // The comparison starts six bytes into the frame because header and address are not
            // handed to the caller.
            EXPECT_TRUE(std::equal(body.begin(), body.begin() + static_cast<long>(c.bodyLength),
                                   c.frame.begin() + 6))
                << c.what;
        }
        // Nothing beyond the body buffer is ever written.
        EXPECT_EQ(body[protocol::kBufferSize], 0xCC) << c.what;
    }
    EXPECT_EQ(UDiskReceive(handle, nullptr, 64, 1000), 0);
    storage_.failingRequests = {static_cast<int>(storage_.requests.size())};
    Bytes body(protocol::kBufferSize);
    EXPECT_EQ(UDiskReceive(handle, body.data(), 64, 1000), 0);
}

TEST_F(UDiskOnFake, ReceiveNeverUnwrapsMoreThanItAskedFor) {
    // A system that reports more than the request moved must not widen the frame.
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    reply_ = test::AckFrame(0x00);
    storage_.reportTransferred = 100000;
    Bytes body(protocol::kBufferSize);
    // The acknowledgement is exactly 12 bytes long, so it still fits once the reported 100000 is
    // cut down to the 12 that were asked for.
    EXPECT_EQ(UDiskReceive(handle, body.data(), 12, 1000), 1);
    // A frame whose length field reaches past the asked count is refused, not read beyond.
    reply_ = test::AckFrame(0x00, Bytes(40, 1));
    // This frame has 12 + 40 = 52 bytes. Trusting the reported count would let it pass, but only
    // 20 bytes were asked for.
    EXPECT_EQ(UDiskReceive(handle, body.data(), 20, 1000), 0);
}

TEST_F(UDiskOnFake, WaitsBecomeWholeSecondsOfAtLeastTwo) {
    DeviceHandle *handle = HandleOn(storage_.AddVolume('E').name);
    struct Case {
        std::uint32_t waitMs;
        std::uint32_t seconds;
    };
    // Milliseconds are rounded up, so 2001 becomes 3 and 8001 becomes 9, and anything below 2 s is
    // raised to 2. The largest wait gives 4294968; adding 999 in 32 bits before the division would
    // wrap around and end at the minimum of 2.
    const Case cases[] = {{0, 2},    {1, 2},    {1000, 2}, {1999, 2},     {2000, 2},
                          {2001, 3}, {8000, 8}, {8001, 9}, {160000, 160}, {0xFFFFFFFF, 4294968}};
    const Bytes data(4, 0);
    for (const Case &c : cases) {
        EXPECT_EQ(UDiskWriteData(handle, data.data(), 4, c.waitMs), 0);
        EXPECT_EQ(storage_.requests.back().request.timeoutSeconds, c.seconds) << c.waitMs;
        Bytes in(4);
        // The count goes in as the number wanted and comes out as the number moved, so it is set
        // anew for each read.
        int count = 4;
        EXPECT_EQ(UDiskReadData(handle, in.data(), &count, c.waitMs), 0);
        EXPECT_EQ(storage_.requests.back().request.timeoutSeconds, c.seconds) << c.waitMs;
    }
}

TEST_F(UDiskOnFake, ReplyWaitsAsTheCommandsPassThem) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    reply_ = test::AckFrame(0x00);
    struct Case {
        std::uint32_t waitMs;
        std::uint32_t seconds;
    };
    // The capture's, the sleep's and the flag's 160 s reach the request whole.
    const Case cases[] = {{1000, 2}, {8000, 8}, {protocol::LONG_WAIT, 160}, {159999, 160}};
    for (const Case &c : cases) {
        Bytes body(protocol::kBufferSize);
        // The receive goes through the protocol layer, which picks the disk link from the handle's
        // type. The case therefore covers the wait on its whole way to the request.
        EXPECT_EQ(protocol::ReceivePacket(handle, body.data(), 64, c.waitMs), 1);
        EXPECT_EQ(storage_.requests.back().request.timeoutSeconds, c.seconds) << c.waitMs;
    }
    // A confirmation code of 0 in the reply becomes each command's return value. The last request
    // recorded is the reply read, so its time-out shows the wait that the command passed.
    for (const auto &command : {KRTGetImage, KRTSleep, KRTClearT7nFLAG}) {
        EXPECT_EQ(command(handle, 0xFFFFFFFF), 0);
        EXPECT_EQ(Only(fake_.calls, "ScsiPassThroughDirect").back(),
                  "ScsiPassThroughDirect \\\\.\\E: 0x85 in 64 160s");
    }
    const Bytes command = Body(1);
    // Sending takes no wait from the caller at this level, and the request carries the two-second
    // minimum.
    EXPECT_EQ(protocol::SendPacket(handle, 0xFFFFFFFF, command.data()), 1);
    EXPECT_EQ(storage_.requests.back().request.timeoutSeconds, 2u);
}

// ---- raw data ----

TEST_F(UDiskOnFake, ReadOfOneByteAsksForTwoAndWritesOnlyOne) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    reply_ = {0xA1, 0xB2};
    // A buffer of exactly one byte on the heap: the sanitizer catches a second byte.
    auto one = std::make_unique<std::uint8_t[]>(1);
    int count = 1;
    EXPECT_EQ(UDiskReadData(handle, one.get(), &count, 2000), 0);
    // The request is for two bytes, so the second one, 0xB2, has to land in a buffer of the link's
    // own and not behind the caller's single byte.
    EXPECT_EQ(Request(0).length, 2u);
    EXPECT_EQ(Request(0).cdb[0], 0x85);
    EXPECT_EQ(one[0], 0xA1);
    EXPECT_EQ(count, 1);  // 2 moved, but the caller's buffer holds 1

    // A request that moved nothing leaves the byte alone and reports 0.
    reply_.clear();
    // The marker shows that the byte is copied out only if something was moved. Otherwise the
    // caller would be given the link's own buffer contents as data.
    one[0] = 0x77;
    count = 1;
    EXPECT_EQ(UDiskReadData(handle, one.get(), &count, 2000), 0);
    EXPECT_EQ(one[0], 0x77);
    EXPECT_EQ(count, 0);
}

TEST_F(UDiskOnFake, ReadCountIsWhatTheSystemReportsButNeverMoreThanAsked) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    struct Case {
        const char *what;
        std::size_t available;
        long long reported;  // -1: what moved
        bool fails;
        int result;
        int count;
    };
    // The count is the smaller of what is reported and what was asked: 4096 against 512 gives 512.
    // It is stored on failure too, so result 1 can come with a count of 300, and callers have to
    // look at both.
    const Case cases[] = {
        {"everything moved", 512, -1, false, 0, 512},
        {"a short transfer", 100, -1, false, 0, 100},
        {"a report beyond the request", 512, 4096, false, 0, 512},
        {"a failed request still reports its count", 512, 300, true, 1, 300},
    };
    for (const Case &c : cases) {
        reply_.assign(c.available, 0x3C);
        storage_.reportTransferred = c.reported;
        storage_.failingRequests.clear();
        // Requests pile up over the cases, so the failing position is taken from the current size
        // of the list.
        if (c.fails) storage_.failingRequests = {static_cast<int>(storage_.requests.size())};
        Bytes buffer(512);
        int count = 512;
        EXPECT_EQ(UDiskReadData(handle, buffer.data(), &count, 2000), c.result) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
}

TEST_F(UDiskOnFake, RawDataRefusalsTouchNothing) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    DeviceHandle *const minusOne = reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0});
    Bytes buffer(8);
    int count = 8;
    EXPECT_EQ(UDiskReadData(nullptr, buffer.data(), &count, 2000), 1);
    EXPECT_EQ(UDiskReadData(minusOne, buffer.data(), &count, 2000), 1);
    // A refused call leaves the count as the caller set it, so here it says nothing about bytes
    // moved. The negative count below is likewise left at -1.
    EXPECT_EQ(count, 8);
    count = -1;
    EXPECT_EQ(UDiskReadData(handle, buffer.data(), &count, 2000), 1);
    EXPECT_EQ(count, -1);
    count = 8;
    EXPECT_EQ(UDiskReadData(handle, nullptr, &count, 2000), 1);
    EXPECT_EQ(UDiskReadData(handle, buffer.data(), nullptr, 2000), 1);
    EXPECT_EQ(UDiskWriteData(nullptr, buffer.data(), 8, 2000), 1);
    EXPECT_EQ(UDiskWriteData(minusOne, buffer.data(), 8, 2000), 1);
    EXPECT_EQ(UDiskWriteData(handle, buffer.data(), -8, 2000), 1);
    EXPECT_EQ(UDiskWriteData(handle, nullptr, 8, 2000), 1);
    EXPECT_TRUE(storage_.requests.empty());

    // None of the refusals above made a request, so position 0 is the next write. It fails, and
    // the one after it is request 1, whose record is checked.
    storage_.failingRequests = {0};
    EXPECT_EQ(UDiskWriteData(handle, buffer.data(), 8, 2000), 1);
    EXPECT_EQ(UDiskWriteData(handle, buffer.data(), 8, 2000), 0);
    EXPECT_EQ(Request(1).cdb[0], 0x86);
    EXPECT_FALSE(Request(1).dataIn);
    EXPECT_EQ(Request(1).length, 8u);
}

// ---- images ----

TEST_F(UDiskOnFake, ImagesMoveInTwoHalves) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    struct Case {
        int count;
        std::uint32_t half;
    };
    // The half is count / 2 rounded down, and both requests use it. For 7 that is 3 + 3, which
    // leaves the last byte unmoved; for 1 and 0 two empty requests are still made.
    const Case cases[] = {{73728, 36864}, {7, 3}, {2, 1}, {1, 0}, {0, 0}};
    for (const Case &c : cases) {
        storage_.requests.clear();
        written_.clear();
        // The extra byte lies outside the count and shows any overrun. It also keeps the buffer
        // pointer from being null when the count is 0, which would be refused.
        Bytes image(static_cast<std::size_t>(c.count) + 1);
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
        EXPECT_EQ(UDiskWriteImage(handle, image.data(), c.count), 0) << c.count;
        ASSERT_EQ(written_.size(), 2u);
        EXPECT_EQ(written_[0], Bytes(image.begin(), image.begin() + c.half)) << c.count;
        EXPECT_EQ(written_[1], Bytes(image.begin() + c.half, image.begin() + 2 * c.half));

        reply_.assign(c.half, 0xE5);
        const Bytes before = image;
        EXPECT_EQ(UDiskReadImage(handle, image.data(), c.count), 0) << c.count;
        // Two writes came before, so the reads are requests 2 and 3.
        ASSERT_EQ(storage_.requests.size(), 4u);
        EXPECT_EQ(Request(2).cdb[0], 0x85);
        EXPECT_EQ(Request(2).timeoutSeconds, 2u);
        // Only the first 2 * half bytes may have changed. For a count of 7, bytes 0 to 5 are 0xE5,
        // while byte 6 and the spare byte keep their old values.
        for (std::size_t i = 0; i < image.size(); ++i)
            EXPECT_EQ(image[i], i < 2 * c.half ? 0xE5 : before[i]) << c.count << " " << i;
    }
}

TEST_F(UDiskOnFake, ImageHalfFailures) {
    DeviceHandle *handle = HandleOn(ScriptedVolume('E').name);
    struct Case {
        int failing;
        int result;
        std::size_t requests;
    };
    // When the first half fails, the second is not attempted, so one request is recorded. When the
    // second fails, both are recorded and the call still returns 1, although the first half has
    // already moved.
    const Case cases[] = {{0, 1, 1}, {1, 1, 2}};
    Bytes image(100);
    for (const Case &c : cases) {
        for (bool write : {true, false}) {
            // Emptying the list makes the positions start from 0 again, so the failing number
            // means the half within this one call.
            storage_.requests.clear();
            storage_.failingRequests = {c.failing};
            const int result = write ? UDiskWriteImage(handle, image.data(), 100)
                                     : UDiskReadImage(handle, image.data(), 100);
            EXPECT_EQ(result, c.result);
            EXPECT_EQ(storage_.requests.size(), c.requests) << c.failing << write;
        }
    }
    EXPECT_EQ(UDiskWriteImage(nullptr, image.data(), 100), 1);
    EXPECT_EQ(UDiskReadImage(handle, nullptr, 100), 1);
}

}  // namespace
}  // namespace krt::link
