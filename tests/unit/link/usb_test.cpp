// SPDX-License-Identifier: MIT
// The USB bulk link on the recording fake of the module's driver: the exact calls of counting,
// opening, sending and receiving, the 74 bytes of every control request, the waits after a
// failed request, the write retry window and the twelve reads measured on the fake's clock,
// and the limits held against what the driver reports.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_module.h"
#include "krt.h"
#include "link/links.h"
#include "link/usb_limits.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "protocol/packet.h"
#include "settings/process_values.h"

namespace krt::link {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;
using platform::FakeUsbDriver;
using platform::FakeUsbInterface;
using platform::OsHandle;

// The fake writes this class into its GetDeviceInterfaceSet entry, so a comparison of the whole
// call text also checks which class the link asked for.
const std::string kClass = "{76228C66-9584-42D3-9632-EBAD0A230D13}";
// Taken from a default-built interface rather than written out again, so the expected calls follow
// the fake if its default path changes. The pipe files are this path with "\PIPE01" (out) and
// "\PIPE00" (in) appended.
const std::string kPath = FakeUsbInterface{}.path;

// The 74-byte vendor request the link must send.
std::array<std::uint8_t, 74> Request(std::uint8_t request, std::uint32_t byteCount) {
    // The tests compare all 74 bytes, so the bytes not set below must be zero. The count goes in
    // low byte first and only its low 16 bits fit: 512 gives r[2] = 0x00 and r[3] = 0x02, while
    // 73728 (0x12000) is carried as 0x2000, which is 8192.
    std::array<std::uint8_t, 74> r{};
    r[0] = request;
    r[2] = static_cast<std::uint8_t>(byteCount);
    r[3] = static_cast<std::uint8_t>(byteCount >> 8);
    r[6] = 2;
    r[8] = 1;
    return r;
}

// Neighbouring bytes differ by 7 modulo 256, so a dropped, doubled or slightly shifted byte shows
// up in a comparison. The sequence repeats after 256 bytes. Another seed gives other content for
// the same length.
Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return bytes;
}

// A command body with a payload of `payloadLength` bytes.
Bytes CommandBody(int payloadLength) {
    // The 5 extra bytes are the packet identifier, the two length bytes and the two checksum
    // bytes. The frame adds 6 more in front, so a payload of 1 makes a body of 6 and a frame of
    // 12, and a payload of 4 makes a frame of 15.
    Bytes body(static_cast<std::size_t>(payloadLength) + 5, 0);
    const Bytes payload(static_cast<std::size_t>(payloadLength), 0x11);
    protocol::BuildPacketBody(body.data(), protocol::PID_COMMAND, payloadLength, payload.data());
    return body;
}

// Each test gets its own fake platform and its own event for failed requests. The fixture closes
// handle_ at the end if it is not null, so a test that closes the handle itself, or parks a dummy
// pointer in it, must set it back to null.
class UsbOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset comes before the event is stored, so that it cannot undo the setting two lines
        // further down.
        ResetProcessValues();
        event_ = fake_.NewEvent();
        Process().usbIoEvent = event_;
    }
    void TearDown() override {
        // The close still runs against the fake, because scoped_ is a member and lives until after
        // TearDown.
        if (handle_ != nullptr) protocol::CloseDevice(handle_);
        Process().usbIoEvent = nullptr;
        ResetProcessValues();
    }

    // Opens the module at position 0 and forgets the calls of the open.
    void OpenFirst() {
        // Interfaces that a test has prepared are kept; only an empty list gets one default
        // module. This also lets a test call the helper again after closing the handle.
        if (fake_.interfaces.empty()) fake_.interfaces.resize(1);
        ASSERT_EQ(UsbOpen(&handle_, 0, 64), 0);
        fake_.calls.clear();
    }
    // The name is looked up from the handle's present fields. A close or a failed frame request
    // changes or ends those fields, so tests that expect CloseHandle calls must take the names
    // beforehand.
    std::string Device() const { return FakeUsbDriver::Name(handle_->hDevice); }
    std::string Out() const { return FakeUsbDriver::Name(handle_->hPipeOut); }
    std::string In() const { return FakeUsbDriver::Name(handle_->hPipeIn); }
    std::string Event() const { return FakeUsbDriver::Name(event_); }
    // The calls of one announced transfer that the driver took at once.
    Calls Announce() const {
        // The reset has to precede the request: a signalled event counts as a completed request,
        // so a signal left from an earlier transfer could pass for this one. Nothing follows the
        // request here because the wait belongs only to a request that failed.
        return {"ResetEvent " + Event(),
                "DeviceIoControl " + Device() + " 0x222014 74 10 " + Event()};
    }

    // Declared ahead of fake_, which is a reference into it; members are initialised in the order
    // of their declaration.
    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    OsHandle event_ = nullptr;
    DeviceHandle *handle_ = nullptr;
};

// ---- counting ----

TEST_F(UsbOnFake, CountWalksThePositionsUntilNoMoreItems) {
    // The count and the last position are separate on purpose: a failing position is asked for but
    // not counted, and the end of the list costs one further question.
    struct Case {
        const char *name;
        int present;             // interfaces at positions 0..present-1
        std::vector<int> fails;  // positions that fail with another error
        int count;
        int lastPosition;  // the last position asked for
    };
    // With four present and 1 and 2 failing, positions 0 and 3 count, and position 4 reports the
    // end: count 2, last position 4. With 130 present the walk stops by its own limit after
    // position 126, so no end is ever reported.
    const Case cases[] = {
        {"none", 0, {}, 0, 0},
        {"three", 3, {}, 3, 3},
        {"a failure in between goes on", 4, {1, 2}, 2, 4},
        {"a failure at the end goes on", 2, {1}, 1, 2},
        {"at most 127", 130, {}, 127, 126},
    };
    for (const Case &c : cases) {
        fake_.calls.clear();
        // Assigning replaces every element, so an enumFails flag from the previous case does not
        // survive.
        fake_.interfaces.assign(static_cast<std::size_t>(c.present), FakeUsbInterface{});
        for (int p : c.fails) fake_.interfaces[static_cast<std::size_t>(p)].enumFails = true;
        EXPECT_EQ(UsbCountDevices(), c.count) << c.name;
        // The shortest walk is one set, one position and the release of the set. The checks below
        // reach for the last call but one and rely on this.
        ASSERT_GE(fake_.calls.size(), 3u) << c.name;
        EXPECT_EQ(fake_.calls.front(), "GetDeviceInterfaceSet " + kClass) << c.name;
        // The set's handle differs from case to case, so it is read from the last word of the
        // release. The enumeration must then name the same set.
        const std::string set = fake_.calls.back().substr(fake_.calls.back().rfind(' ') + 1);
        EXPECT_EQ(fake_.calls.back(), "DestroyDeviceInterfaceSet " + set) << c.name;
        EXPECT_EQ(fake_.calls[fake_.calls.size() - 2],
                  "EnumDeviceInterface " + set + " " + std::to_string(c.lastPosition))
            << c.name;
        EXPECT_EQ(fake_.CountCalls("EnumDeviceInterface"), c.lastPosition + 1) << c.name;
    }
}

TEST_F(UsbOnFake, CountIsZeroWhenNoSetCanBeHad) {
    // Two modules are present, so the zero can only come from the missing set. The call list ends
    // after the failed request because there is no set to release.
    fake_.interfaces.resize(2);
    fake_.interfaceSetFails = true;
    EXPECT_EQ(UsbCountDevices(), 0);
    EXPECT_EQ(fake_.calls, Calls{"GetDeviceInterfaceSet " + kClass});
}

// ---- opening ----

TEST_F(UsbOnFake, AnOpenWithNoModuleOrTooFewSaysSoInThePlaceOfTheEndOfTheList) {
    struct Case {
        const char *what;
        int present;
        int index;
        const char *says;
    };
    // Valid indexes run from 0 to the number present minus one, so index 2 with two modules is the
    // first one beyond. An empty bus has its own text, even though index 0 is beyond the end there
    // too.
    const Case cases[] = {
        {"none present", 0, 0, "no module on the USB link"},
        {"index beyond those present", 2, 2, "no module at this device index"},
        {"a negative index", 1, -1, "no module at this device index"},
    };
    for (const Case &c : cases) {
        fake_.interfaces.clear();
        fake_.interfaces.resize(static_cast<std::size_t>(c.present));
        // The code of the previous case is wiped, so each case has to set the error itself.
        platform::SetLastOsError(0);
        EXPECT_EQ(UsbOpen(&handle_, c.index, 64), -1) << c.what;
        EXPECT_EQ(platform::LastOsError(), platform::kNotConnectedCode) << c.what;
        ASSERT_NE(platform::LastLibraryText(), nullptr) << c.what;
        EXPECT_NE(std::strstr(platform::LastLibraryText(), c.says), nullptr) << c.what;
    }
    // When the system cannot list the devices, its own reason stays.
    fake_.interfaces.resize(1);
    // The loop's last case left a library text behind, so the null expected below also shows that
    // an old text does not outlive this open.
    fake_.interfaceSetFails = true;
    platform::SetLastOsError(0);
    EXPECT_EQ(UsbOpen(&handle_, 0, 64), -1);
    EXPECT_EQ(platform::LastLibraryText(), nullptr);
}

TEST_F(UsbOnFake, OpenFindsThePathAndOpensTheDeviceFileThenBothPipes) {
    fake_.interfaces.resize(1);
    EXPECT_EQ(UsbOpen(&handle_, 0, 128), 0);
    // The open walks the list twice. The first set (0x700) serves the count that the index is
    // checked against, the second (0x701) serves the path lookup. Each set is released before the
    // next step, and no file is opened while a set is held. The path is fetched with a buffer of
    // 256 bytes.
    const Calls expected{
        "GetDeviceInterfaceSet " + kClass,
        "EnumDeviceInterface 0x700 0",
        "EnumDeviceInterface 0x700 1",
        "DestroyDeviceInterfaceSet 0x700",
        "GetDeviceInterfaceSet " + kClass,
        "EnumDeviceInterface 0x701 0",
        "GetDeviceInterfacePath 0x701 0 256",
        "DestroyDeviceInterfaceSet 0x701",
        "OpenDeviceFile " + kPath,
        "OpenDeviceFile " + kPath + "\\PIPE01",
        "OpenDeviceFile " + kPath + "\\PIPE00",
    };
    EXPECT_EQ(fake_.calls, expected);
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(handle_->type, DEVICE_USB);
    EXPECT_EQ(handle_->packetSize, 128);
    EXPECT_EQ(handle_->hDevice, fake_.HandleOf(kPath));
    EXPECT_EQ(handle_->hPipeOut, fake_.HandleOf(kPath + "\\PIPE01"));
    EXPECT_EQ(handle_->hPipeIn, fake_.HandleOf(kPath + "\\PIPE00"));
}

TEST_F(UsbOnFake, TheIndexIsAnEnumerationPosition) {
    // Positions 0 and 2 are present, 1 fails: the count is 2, yet index 1 names position 1.
    fake_.interfaces.resize(3);
    fake_.interfaces[1].enumFails = true;
    fake_.interfaces[2].path = "\\\\?\\usb#second";
    // A dummy address that is only compared, never followed. It makes "nothing stored" visible,
    // which a null pointer would not.
    DeviceHandle *stored = reinterpret_cast<DeviceHandle *>(0x1);
    handle_ = stored;
    EXPECT_EQ(UsbOpen(&handle_, 1, 32), -1);
    EXPECT_EQ(handle_, stored);  // nothing stored
    // The dummy must go before TearDown, which would otherwise close it as a real handle.
    handle_ = nullptr;
    EXPECT_EQ(fake_.CountCalls("OpenDeviceFile"), 0);
    // The shortened text "DestroyDevice" matches the release calls. Equal numbers mean that every
    // set was given back, including the one whose position failed.
    EXPECT_EQ(fake_.CountCalls("GetDeviceInterfaceSet"), fake_.CountCalls("DestroyDevice"));

    // Growing the list keeps the first three entries, with position 1 still failing. Positions 0,
    // 2 and 3 now count, and index 2 passes the check against 3, where a count of 2 would have
    // refused it.
    fake_.interfaces.resize(4);  // now the count is 3 and position 2 may be opened
    EXPECT_EQ(UsbOpen(&handle_, 2, 32), 0);
    EXPECT_EQ(handle_->hDevice, fake_.HandleOf("\\\\?\\usb#second"));
}

TEST_F(UsbOnFake, OpenRefusalsThatStoreNothing) {
    struct Case {
        const char *name;
        int present;
        int index;
        bool setFailsAfterCount;
    };
    // With 128 present the count stops at 127, so index 127 equals the count and is refused
    // although a module sits there. The last case passes the index check and fails only when the
    // set is requested again.
    const Case cases[] = {
        {"no module", 0, 0, false},
        {"index equal to the count", 2, 2, false},
        {"negative index", 2, -1, false},
        {"position 127 of 128", 128, 127, false},
        {"no set on the second look", 1, 0, true},
    };
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.interfaces.assign(static_cast<std::size_t>(c.present), FakeUsbInterface{});
        DeviceHandle *stored = reinterpret_cast<DeviceHandle *>(0x1);
        // The set is had for the count and refused for the open.
        fake_.interfaceSetsLeft = c.setFailsAfterCount ? 1 : -1;
        EXPECT_EQ(UsbOpen(&stored, c.index, 32), -1) << c.name;
        // Back to no limit on the sets, so that the next case starts with a working list.
        fake_.interfaceSetsLeft = -1;
        EXPECT_EQ(stored, reinterpret_cast<DeviceHandle *>(0x1)) << c.name;
        EXPECT_EQ(fake_.CountCalls("OpenDeviceFile"), 0) << c.name;
        EXPECT_EQ(fake_.CountCalls("GetDeviceInterfacePath"), 0) << c.name;
    }
    EXPECT_EQ(UsbOpen(nullptr, 0, 32), -1);
}

TEST_F(UsbOnFake, OpenStoresARecordWithNothingOpenWhenTheDeviceFileCannotBeHad) {
    // A 248-byte path leaves room for "\PIPE01" and the NUL in 256 bytes; 249 does not.
    const std::string longest = "\\\\?\\" + std::string(244, 'p');
    // Unlike the refusals in the test above, these failures come after the index was accepted. The
    // caller then receives a record along with the -1 and has to close it.
    struct Case {
        const char *name;
        std::string path;
        bool detailFails;
        bool deviceUnopenable;
        int deviceOpens;  // OpenDeviceFile calls
    };
    // The first three cases fail while the path is being obtained or checked, so no file is tried.
    // Only the last reaches OpenDeviceFile, and after that failure the pipes are not tried.
    const Case cases[] = {
        {"no detail record", kPath, true, false, 0},
        {"path too long for a pipe name", longest + "q", false, false, 0},
        {"path far beyond the buffer", std::string(4000, 'x'), false, false, 0},
        {"device file does not open", kPath, false, true, 1},
    };
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.interfaces.assign(1, FakeUsbInterface{c.path, false, c.detailFails});
        fake_.unopenable.clear();
        if (c.deviceUnopenable) fake_.unopenable.push_back(c.path);
        DeviceHandle *record = nullptr;
        EXPECT_EQ(UsbOpen(&record, 0, 32), -1) << c.name;
        ASSERT_NE(record, nullptr) << c.name;
        EXPECT_EQ(record->type, DEVICE_USB);
        EXPECT_EQ(record->hDevice, platform::kInvalidHandle) << c.name;
        EXPECT_EQ(record->hPipeOut, platform::kInvalidHandle) << c.name;
        EXPECT_EQ(record->hPipeIn, platform::kInvalidHandle) << c.name;
        EXPECT_EQ(fake_.CountCalls("OpenDeviceFile"), c.deviceOpens) << c.name;
        // Closing the record succeeds although it holds no files: fields with the invalid handle
        // value are passed over, which the missing CloseHandle calls confirm.
        EXPECT_EQ(protocol::CloseDevice(record), 0) << c.name;
        EXPECT_EQ(fake_.CountCalls("CloseHandle"), 0) << c.name;
    }

    fake_.calls.clear();
    fake_.unopenable.clear();
    fake_.interfaces.assign(1, FakeUsbInterface{longest});
    EXPECT_EQ(UsbOpen(&handle_, 0, 32), 0);
    EXPECT_EQ(fake_.calls.back(), "OpenDeviceFile " + longest + "\\PIPE00");
    // 248 bytes of path and 7 of pipe name make 255, the most that fits in 256 with the NUL. The
    // length check shows that nothing was cut off.
    EXPECT_EQ(fake_.calls.back().size(), std::string("OpenDeviceFile ").size() + 255);
}

TEST_F(UsbOnFake, TheOpensSecondAttemptClosesTheFirstRecordAndTheCallerTheSecond) {
    fake_.interfaces.resize(1);
    fake_.unopenable.push_back(kPath);
    // Although the result is -1, the record of the last attempt reaches the caller, who must close
    // it. Two opens of the device path show that the failed open was tried again.
    EXPECT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_USB, 0, 0, 1, 0), -1);
    ASSERT_NE(handle_, nullptr);  // the second attempt's record
    EXPECT_EQ(fake_.CountCalls("OpenDeviceFile " + kPath), 2);
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(fake_.CountCalls("CloseHandle"), 0);
    EXPECT_EQ(fake_.OpenHandles(), 0);
}

TEST_F(UsbOnFake, PipesThatDoNotOpenLeaveTheOpenSucceedingAndTheirTransfersGiveOne) {
    fake_.interfaces.resize(1);
    fake_.unopenable = {kPath + "\\PIPE01", kPath + "\\PIPE00"};
    // Only the device file decides whether the open succeeds. A missing pipe is noted as an
    // invalid handle and comes to light at the first transfer: frames report it as 0, data
    // transfers as kBulkPipeNotOpen.
    ASSERT_EQ(UsbOpen(&handle_, 0, 32), 0);
    EXPECT_EQ(handle_->hPipeOut, platform::kInvalidHandle);
    EXPECT_EQ(handle_->hPipeIn, platform::kInvalidHandle);
    const Bytes body = CommandBody(1);
    EXPECT_EQ(UsbSend(handle_, 0xFFFFFFFF, body.data()), 0);
    Bytes data(512);
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), kBulkPipeNotOpen);
    EXPECT_EQ(UsbReadData(handle_, data.data(), 512, 2000), kBulkPipeNotOpen);
    EXPECT_EQ(fake_.CountCalls("WriteDeviceFile") + fake_.CountCalls("ReadDeviceFile"), 0);
}

TEST_F(UsbOnFake, CloseClosesThePipesBeforeTheDeviceFile) {
    OpenFirst();
    // Built before the close, because the names come from fields of the record that the close
    // takes away.
    const Calls expected{"CloseHandle " + Out(), "CloseHandle " + In(), "CloseHandle " + Device()};
    EXPECT_EQ(protocol::CloseDevice(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(fake_.OpenHandles(), 0);
}

// ---- the control request before every transfer ----

// Each operation with what it announces and the wait after a failed announcement.
struct Operation {
    const char *name;
    std::uint8_t request;
    std::uint32_t byteCount;  // as the request carries it (low 16 bits)
    std::uint32_t failureWait;
    std::function<int(DeviceHandle *)> run;
    // The two families count differently. Frames return 1 for success and 0 for failure; data and
    // image transfers return 0 for success and a non-zero code for failure.
    int resultAfterFailure;
};

std::vector<Operation> Operations() {
    // Static, because the lambdas run after this function has returned and use the buffer without
    // capturing it. It is as large as the biggest transfer in the table, the image of 73728 bytes.
    static Bytes data(73728);
    static const Bytes body = CommandBody(4);  // a frame of 15 bytes
    // The reply and the data reads wait as long as their caller allows, which the read with a wait
    // of 1 tells apart from a fixed 2000. Writes and images take no wait argument and use 2000.
    // Both image rows carry 8192, the low 16 bits of 73728.
    return {
        {"command frame", 0, 15, 2000,
         [](DeviceHandle *h) { return UsbSend(h, 0xFFFFFFFF, body.data()); }, 0},
        {"reply", 1, 64, 1000, [](DeviceHandle *h) { return UsbReceive(h, data.data(), 64, 1000); },
         0},
        {"data write", 1, 512, 2000,
         [](DeviceHandle *h) { return UsbWriteData(h, data.data(), 512); }, -4},
        {"data read", 1, 512, 2000,
         [](DeviceHandle *h) { return UsbReadData(h, data.data(), 512, 2000); }, -4},
        {"data read with its own wait", 1, 1, 1,
         [](DeviceHandle *h) { return UsbReadData(h, data.data(), 1, 1); }, -4},
        {"image read", 1, 8192, 2000,
         [](DeviceHandle *h) { return UsbReadImage(h, data.data(), 73728); }, -4},
        {"image write", 1, 8192, 2000,
         [](DeviceHandle *h) { return UsbWriteImage(h, data.data(), 73728); }, -4},
    };
}

TEST_F(UsbOnFake, EveryTransferIsAnnouncedWithItsRequestAndByteCount) {
    OpenFirst();
    for (const Operation &op : Operations()) {
        fake_.calls.clear();
        fake_.controlRequests.clear();
        // Enough replies for every reading operation, including the image with its two reads.
        // Operations that write leave them alone, and the next pass replaces them.
        fake_.pipeIn.assign(4, test::AckFrame(0));
        op.run(handle_);
        // Exactly one request per operation, even for an image that is then moved in several
        // parts.
        ASSERT_EQ(fake_.controlRequests.size(), 1u) << op.name;
        EXPECT_EQ(fake_.controlRequests[0], Request(op.request, op.byteCount)) << op.name;
        ASSERT_GE(fake_.calls.size(), 3u) << op.name;
        EXPECT_EQ(Calls(fake_.calls.begin(), fake_.calls.begin() + 2), Announce()) << op.name;
    }
}

TEST_F(UsbOnFake, AFailedRequestWaitsForTheEventAndCountsAsDoneWhenItIsSignalled) {
    for (const bool signalled : {false, true}) {
        for (const Operation &op : Operations()) {
            // A fresh handle for every pass, because a failed request before a command frame
            // closes the files of the handle.
            OpenFirst();
            fake_.controlFailures = 1;
            fake_.signalAfterFailure = signalled;
            fake_.pipeIn.assign(4, test::AckFrame(0));
            const std::uint32_t before = fake_.now;
            const int r = op.run(handle_);
            const std::string what = std::string(op.name) + (signalled ? ", signalled" : "");
            ASSERT_GE(fake_.calls.size(), 3u) << what;
            // Positions 0 and 1 hold the event reset and the failed request, so the wait must be
            // the third call.
            EXPECT_EQ(fake_.calls[2],
                      "WaitForEvent " + Event() + " " + std::to_string(op.failureWait))
                << what;
            if (signalled) {
                // The transfer follows.
                EXPECT_GT(fake_.calls.size(), 3u) << what;
                // Searching backwards from position 0 can only match at the start, so this tests
                // whether the call begins with the text.
                EXPECT_EQ(fake_.calls[3].rfind("WriteDeviceFile", 0) == 0 ||
                              fake_.calls[3].rfind("ReadDeviceFile", 0) == 0,
                          true)
                    << what;
            } else {
                EXPECT_EQ(r, op.resultAfterFailure) << what;
                // The virtual clock moves by exactly the wait, so neither a retry nor a second
                // wait is hidden in the failure.
                EXPECT_EQ(fake_.now - before, op.failureWait) << what;
                EXPECT_EQ(fake_.CountCalls("WriteDeviceFile") + fake_.CountCalls("ReadDeviceFile"),
                          0)
                    << what;
            }
            protocol::CloseDevice(handle_);
            handle_ = nullptr;
        }
    }
}

TEST_F(UsbOnFake, AFailedRequestBeforeAFrameClosesEveryFileOfTheHandleOnce) {
    OpenFirst();
    // The names are kept now, since the failing send closes the files and overwrites these fields.
    const std::string out = Out(), in = In(), device = Device();
    fake_.controlFailures = 1;
    const Bytes body = CommandBody(1);
    EXPECT_EQ(UsbSend(handle_, 0xFFFFFFFF, body.data()), 0);
    const Calls closes(fake_.calls.end() - 3, fake_.calls.end());
    EXPECT_EQ(closes, (Calls{"CloseHandle " + out, "CloseHandle " + in, "CloseHandle " + device}));
    // The record itself stays valid with its three files marked as closed. That is why the later
    // transfers can refuse at once and the final close does not close a file twice. The caller
    // still has to close the record.
    EXPECT_EQ(handle_->hDevice, platform::kInvalidHandle);
    EXPECT_EQ(handle_->hPipeOut, platform::kInvalidHandle);
    EXPECT_EQ(handle_->hPipeIn, platform::kInvalidHandle);

    // Every later transfer fails at once, without asking the system anything.
    fake_.calls.clear();
    Bytes data(512);
    EXPECT_EQ(UsbSend(handle_, 0xFFFFFFFF, body.data()), 0);
    EXPECT_EQ(UsbReceive(handle_, data.data(), 64, 1000), 0);
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), -4);
    EXPECT_EQ(fake_.calls, Calls{});
    EXPECT_EQ(protocol::CloseDevice(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(fake_.calls, Calls{});
    EXPECT_EQ(fake_.OpenHandles(), 0);
}

TEST_F(UsbOnFake, AFailedRequestBeforeDataLeavesTheFilesOpen) {
    OpenFirst();
    // One failure only, so the second write further down finds a working driver. In contrast to a
    // command frame, a failed announcement of data leaves the handle usable.
    fake_.controlFailures = 1;
    Bytes data(512);
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), -4);
    EXPECT_EQ(fake_.CountCalls("CloseHandle"), 0);
    EXPECT_TRUE(platform::IsOpen(handle_->hDevice));
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), 0);  // the next one goes through
}

TEST_F(UsbOnFake, WithoutTheEventAFailedRequestFailsAtOnce) {
    OpenFirst();
    Process().usbIoEvent = nullptr;
    // The driver refuses every request from here on. With no event to wait for, the result must
    // come without any time passing on the clock, although the caller allowed 2000 ms.
    fake_.controlFailures = -1;
    Bytes data(16);
    const std::uint32_t before = fake_.now;
    EXPECT_EQ(UsbReadData(handle_, data.data(), 16, 2000), -4);
    EXPECT_EQ(fake_.now, before);
}

// ---- bulk writes and reads ----

TEST_F(UsbOnFake, AWriteIsRetriedForTheWindowAndNoLonger) {
    OpenFirst();
    struct Case {
        int failures;
        int result;
        int writes;
    };
    // Each failed attempt takes 1 ms on the virtual clock, and the window opens when the first one
    // ends, at 1 ms. Attempt 101 starts at 100 ms, which is 99 ms into the window, and is allowed.
    // If it fails too, the clock stands at 101 ms, the full 100 ms have passed and the write gives
    // up.
    const Case cases[] = {
        {0, 0, 1},     {1, 0, 2},  // fails once, then succeeds within the window
        {100, 0, 101},             // the last attempt starts 99 ms after the first failure
        {101, 4, 101},             // at 100 ms the window has passed: no further attempt
        {-1, 4, 101},
    };
    Bytes data = Pattern(512);
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.writeFailures = c.failures;
        const std::uint32_t before = fake_.now;
        EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), c.result) << c.failures;
        EXPECT_EQ(fake_.CountCalls("WriteDeviceFile"), c.writes) << c.failures;
        if (c.result == kBulkWriteTimedOut) {
            // One attempt of 1 ms on the virtual clock, then 100 ms of retries.
            EXPECT_EQ(fake_.now - before, 1u + kWriteRetryWindowMs) << c.failures;
        }
    }
}

TEST_F(UsbOnFake, AShortWriteIsFollowedByTheRest) {
    OpenFirst();
    // The driver takes at most 200 bytes a call. Each call asks for all that remains: 512, then
    // 312, then 112, which fits.
    fake_.shortTransfer = 200;
    const Bytes data = Pattern(512);
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), 0);
    ASSERT_EQ(fake_.pipeOutWrites.size(), 3u);
    Bytes joined;
    for (const Bytes &w : fake_.pipeOutWrites) joined.insert(joined.end(), w.begin(), w.end());
    EXPECT_EQ(joined, data);
    const Calls writes{"WriteDeviceFile " + Out() + " 512", "WriteDeviceFile " + Out() + " 312",
                       "WriteDeviceFile " + Out() + " 112"};
    EXPECT_EQ(Calls(fake_.calls.end() - 3, fake_.calls.end()), writes);
}

TEST_F(UsbOnFake, PartialWritesDoNotStretchTheWindow) {
    OpenFirst();
    // A driver that takes one byte, then fails once, then takes one byte...: 512 bytes would
    // take over a second. The window counts from the first failure.
    fake_.shortTransfer = 1;
    // The hook arms one failure each time bytes have been taken, so progress and failure
    // alternate. If a successful byte reopened the window, this write would run to its end instead
    // of timing out.
    fake_.onPipeWrite = [](FakeUsbDriver &driver, const std::uint8_t *, std::uint32_t) {
        driver.writeFailures = 1;
    };
    const Bytes data = Pattern(512);
    const std::uint32_t before = fake_.now;
    EXPECT_EQ(UsbWriteData(handle_, data.data(), 512), kBulkWriteTimedOut);
    // The first byte taken and the first failure may each cost a millisecond before the window
    // starts, hence the 2 on top of it.
    EXPECT_LE(fake_.now - before, 2u + kWriteRetryWindowMs);
    fake_.onPipeWrite = nullptr;
}

TEST_F(UsbOnFake, AReadIsTriedTwelveTimes) {
    OpenFirst();
    struct Case {
        int failures;
        int result;
        int reads;
    };
    // Reads are limited by number, not by time. Eleven failures leave the twelfth attempt to
    // succeed; a twelfth failure ends the call with 16, the value of kBulkReadFailed.
    const Case cases[] = {{0, 0, 1}, {11, 0, 12}, {12, 16, 12}, {-1, 16, 12}};
    const Bytes data = Pattern(512);
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.readFailures = c.failures;
        // Replaces what a failed case left unread, so each case finds exactly one transfer of 512
        // bytes.
        fake_.pipeIn.assign(1, data);
        Bytes got(512);
        EXPECT_EQ(UsbReadData(handle_, got.data(), 512, 2000), c.result) << c.failures;
        EXPECT_EQ(fake_.CountCalls("ReadDeviceFile"), c.reads) << c.failures;
        if (c.result == 0) {
            EXPECT_EQ(got, data) << c.failures;
        }
    }
}

TEST_F(UsbOnFake, ACancelEndsTheRetriesAfterTheCurrentAttempt) {
    // The cancel comes from another thread while the driver takes the announcement; the
    // transfer then fails and goes on failing. One attempt runs, where the retries would run
    // up to twelve reads or 100 ms of writes. A cancelled frame leaves the handle's files
    // open: the driver did not fail.
    OpenFirst();
    // The script prepares the fake, the call is the one operation under test, and the last two
    // fields say which driver call is counted and how often it may occur.
    struct Case {
        const char *name;
        std::function<void()> script;
        std::function<int()> call;
        const char *attempts;
        int attemptCount;
    };
    // The buffers are captured by reference in the table below and must outlive it.
    Bytes data = Pattern(512);
    Bytes got(512);
    const Bytes body = CommandBody(1);
    const Case cases[] = {
        {"reads", [&] { fake_.readFailures = -1; },
         [&] { return UsbReadData(handle_, got.data(), 512, 2000); }, "ReadDeviceFile", 1},
        {"writes", [&] { fake_.writeFailures = -1; },
         [&] { return UsbWriteData(handle_, data.data(), 512); }, "WriteDeviceFile", 1},
        // A cancel already pending stops the announcement itself.
        {"announcement of a frame", [&] { fake_.controlFailures = 1; },
         [&] {
             std::thread([&] { EXPECT_EQ(KRTCancel(handle_), 0); }).join();
             return UsbSend(handle_, 0xFFFFFFFF, body.data());
         },
         "DeviceIoControl", 0},
    };
    // The hook runs inside the announcement, and joining the thread makes sure the cancel has
    // landed before the driver answers. The transfer that follows therefore starts with the cancel
    // already pending, without depending on thread timing.
    fake_.onControlRequest = [&](FakeUsbDriver &, const std::array<std::uint8_t, 74> &) {
        std::thread([&] { EXPECT_EQ(KRTCancel(handle_), 0); }).join();
    };
    for (const Case &c : cases) {
        fake_.calls.clear();
        c.script();
        // The scope must exist before the call runs, as the cancel applies to the call in
        // progress. Finish then gives KRT_ERR_CANCELLED in place of the link's own result. Each
        // case has its own scope: the second still gets its one attempt, so the first cancel does
        // not carry over.
        const protocol::CallScope call(handle_);
        EXPECT_EQ(call.Finish(c.call()), KRT_ERR_CANCELLED) << c.name;
        EXPECT_EQ(fake_.CountCalls(c.attempts), c.attemptCount) << c.name;
        EXPECT_TRUE(platform::IsOpen(handle_->hDevice)) << c.name;
        // The third case never reaches the driver, so its scripted failure is still unused and has
        // to be taken back as well.
        fake_.readFailures = fake_.writeFailures = fake_.controlFailures = 0;
    }
}

TEST_F(UsbOnFake, AShortReadIsSuccessWithTheBytesThatCame) {
    OpenFirst();
    // A module that sends 300 of the 512 bytes asked for ends its transfer so: one read, 0,
    // and the count tells the 300; the rest of the buffer is left as it was.
    const Bytes data = Pattern(300);
    fake_.pipeIn.assign(1, data);
    // The 16 bytes past the requested 512 are a guard zone. The fill value shows up any byte
    // written beyond what arrived.
    Bytes got(512 + 16, 0xAA);
    int received = -1;
    EXPECT_EQ(UsbReadData(handle_, got.data(), 512, 2000, &received), 0);
    EXPECT_EQ(received, 300);
    EXPECT_EQ(fake_.CountCalls("ReadDeviceFile"), 1);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 300), data);
    // 528 bytes in the buffer less the 300 received leave 228 untouched.
    EXPECT_EQ(Bytes(got.begin() + 300, got.end()), Bytes(228, 0xAA));

    // A driver that reports more than it was asked for is held to the count.
    fake_.overReport = 5000;
    fake_.pipeIn.assign(1, Pattern(512));
    EXPECT_EQ(UsbReadData(handle_, got.data(), 512, 2000, &received), 0);
    EXPECT_EQ(received, 512);
    EXPECT_EQ(Bytes(got.begin() + 512, got.end()), Bytes(16, 0xAA));

    // A failed read leaves the count alone.
    fake_.overReport = 0;
    fake_.readFailures = -1;
    received = -1;
    EXPECT_EQ(UsbReadData(handle_, got.data(), 512, 2000, &received), kBulkReadFailed);
    EXPECT_EQ(received, -1);
    fake_.readFailures = 0;

    // Each half of an image may come short; the count adds up what both brought.
    fake_.pipeIn.assign(1, Pattern(100));
    // Separate entries are separate transfers: the first half asks for 36864 bytes, gets 100 and
    // does not run on into the next entry.
    fake_.pipeIn.push_back(Pattern(36864));
    Bytes image(73728);
    EXPECT_EQ(UsbReadImage(handle_, image.data(), 73728, &received), 0);
    EXPECT_EQ(received, 100 + 36864);
}

TEST_F(UsbOnFake, BulkByteCounts) {
    OpenFirst();
    struct Case {
        int count;
        int result;
        int transfers;
    };
    // One transfer carries 1 to 65536 bytes. Anything outside that range is refused with 7 before
    // the driver is asked, for writes and reads alike.
    const Case cases[] = {{65536, 0, 1}, {1, 0, 1}, {65537, 7, 0}, {0, 7, 0}, {-1, 7, 0}};
    Bytes data = Pattern(65537);
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.pipeOutWrites.clear();
        EXPECT_EQ(UsbWriteData(handle_, data.data(), c.count), c.result) << c.count;
        // The fake receives its own copy of the bytes, so reading back into the same buffer is
        // harmless.
        fake_.pipeIn.assign(1, data);
        EXPECT_EQ(UsbReadData(handle_, data.data(), c.count, 2000), c.result) << c.count;
        EXPECT_EQ(fake_.CountCalls("WriteDeviceFile"), c.transfers) << c.count;
        EXPECT_EQ(fake_.CountCalls("ReadDeviceFile"), c.transfers) << c.count;
        if (c.result == 0) {
            EXPECT_EQ(fake_.pipeOutWrites[0].size(), std::size_t(c.count));
        }
    }
}

// ---- frames ----

TEST_F(UsbOnFake, SendAnnouncesAndWritesTheFrame) {
    OpenFirst();
    const Bytes body = CommandBody(1);
    EXPECT_EQ(UsbSend(handle_, 0x01020304, body.data()), 1);
    Calls expected = Announce();
    expected.push_back("WriteDeviceFile " + Out() + " 12");
    EXPECT_EQ(fake_.calls, expected);
    EXPECT_EQ(fake_.controlRequests.back(), Request(0, 12));
    // Start bytes, then the address with its high byte first, the identifier 0x01, and the length
    // 3 for one payload byte plus two checksum bytes. The checksum adds up everything from the
    // identifier on: 0x01 + 0x00 + 0x03 + 0x11 = 0x15.
    const Bytes frame{0xEF, 0x01, 0x01, 0x02, 0x03, 0x04, 0x01, 0x00, 0x03, 0x11, 0x00, 0x15};
    EXPECT_EQ(fake_.pipeOutWrites.back(), frame);
}

TEST_F(UsbOnFake, SendLimits) {
    OpenFirst();
    struct Case {
        int payloadLength;
        int result;
    };
    // Payload 339: a 350-byte frame; 340 and 341 wrap into frames of 351 and 352; 342 is
    // refused by the wrap.
    const Case cases[] = {{339, 1}, {340, 0}, {341, 0}, {342, 0}};
    for (const Case &c : cases) {
        fake_.calls.clear();
        const Bytes body = CommandBody(c.payloadLength);
        EXPECT_EQ(UsbSend(handle_, 0xFFFFFFFF, body.data()), c.result) << c.payloadLength;
        // A refused frame must not leave a trace in the log, not even the event reset. The length
        // is therefore checked before the announcement.
        EXPECT_EQ(fake_.calls.empty(), c.result == 0) << c.payloadLength;
    }
    fake_.calls.clear();
    const Bytes body = CommandBody(1);
    EXPECT_EQ(UsbSend(handle_, 0xFFFFFFFF, nullptr), 0);
    EXPECT_EQ(UsbSend(nullptr, 0xFFFFFFFF, body.data()), 0);
    // An address with all bits set is the invalid handle value used as a pointer. It has to be
    // turned away by value, before anything is read through it.
    EXPECT_EQ(UsbSend(reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0}), 0, body.data()), 0);
    EXPECT_EQ(fake_.calls, Calls{});
}

TEST_F(UsbOnFake, ReceiveTakesOneTransferAndUnwrapsOnlyWhatArrived) {
    OpenFirst();
    struct Case {
        const char *name;
        Bytes transfer;
        int replySize;
        int result;
        Bytes body;  // what must lie at the start of the body buffer
    };
    Bytes badSum = test::AckFrame(0x02);
    badSum.back() ^= 0xFF;
    const Bytes ack = test::AckFrame(0x00, {0x12, 0x34});
    // The length field decides what is enough. The 14-byte frame states 5, so 9 + 5 bytes are
    // needed, and cutting it to 11 fails. A payload of 60 makes a frame of 72, more than the 64
    // requested. A payload of 500 makes exactly 512, with a length of 503 (0x01F7). Bodies are
    // handed over without their checksum.
    const Case cases[] = {
        {"a 14-byte acknowledgement of 64 asked", ack, 64, 1, {0x07, 0x00, 0x05, 0x00, 0x12, 0x34}},
        {"the checksum is not verified", badSum, 64, 1, {0x07, 0x00, 0x03, 0x02}},
        {"cut short before its end", Bytes(ack.begin(), ack.end() - 3), 64, 0, {}},
        {"longer than the count asked for", test::AckFrame(0, Bytes(60, 1)), 64, 0, {}},
        {"not a frame", Bytes(12, 0x55), 64, 0, {}},
        {"a 512-byte reply", test::AckFrame(0, Bytes(500, 9)), 512, 1, {0x07, 0x01, 0xF7, 0x00}},
    };
    for (const Case &c : cases) {
        fake_.pipeIn.assign(1, c.transfer);
        std::uint8_t body[1024] = {};
        EXPECT_EQ(UsbReceive(handle_, body, c.replySize, 1000), c.result) << c.name;
        EXPECT_EQ(Bytes(body, body + c.body.size()), c.body) << c.name;
        EXPECT_EQ(fake_.controlRequests.back(), Request(1, std::uint32_t(c.replySize))) << c.name;
        fake_.pipeIn.clear();
    }
}

TEST_F(UsbOnFake, ADriverThatReportsMoreThanItMovedIsNotBelieved) {
    OpenFirst();
    fake_.overReport = 5000;
    // A 12-byte acknowledgement reported as 5012 bytes: the frame is taken apart within the
    // 64 bytes asked for, and the body buffer gets no more than its 56.
    fake_.pipeIn.assign(1, test::AckFrame(0));
    // A 64-byte frame less 6 bytes of start and address and 2 of checksum leaves 56, the most a
    // reply of this size can put into the body buffer.
    Bytes body(56, 0xAA);
    EXPECT_EQ(UsbReceive(handle_, body.data(), 64, 1000), 1);
    // The fifth byte still has its fill value: only identifier, length and code are copied, and
    // the checksum is not.
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 5), (Bytes{0x07, 0x00, 0x03, 0x00, 0xAA}));
    // A frame whose length field reaches past the 64 bytes is refused, whatever the count.
    fake_.pipeIn.assign(1, test::AckFrame(0, Bytes(60, 1)));
    EXPECT_EQ(UsbReceive(handle_, body.data(), 64, 1000), 0);
}

TEST_F(UsbOnFake, ReceiveRefusesBeforeAnyTransfer) {
    OpenFirst();
    std::uint8_t body[1024];
    // One byte above the largest reply size. The case at the end of the test, 12 + 1012 = 1024
    // bytes, is the largest that is accepted.
    EXPECT_EQ(UsbReceive(handle_, body, 1025, 1000), 0);
    EXPECT_EQ(UsbReceive(handle_, nullptr, 64, 1000), 0);
    EXPECT_EQ(fake_.calls, Calls{});
    fake_.pipeIn.assign(1, test::AckFrame(0, Bytes(1012, 3)));  // 1024 bytes
    EXPECT_EQ(UsbReceive(handle_, body, 1024, 1000), 1);
}

TEST_F(UsbOnFake, TheLongWaitReachesTheLinkAsOneMillisecond) {
    OpenFirst();
    // The frame's announcement goes through; the reply's fails and waits.
    fake_.onControlRequest = [](FakeUsbDriver &driver, const std::array<std::uint8_t, 74> &) {
        // The failure is armed while the first request is already being served, so it hits the
        // next one. The command frame goes out and the announcement of the reply fails, which is
        // why the result is KRT_ERR_RECEIVE and not a send error.
        driver.controlFailures = 1;
    };
    EXPECT_EQ(KRTGetImage(handle_, 0xFFFFFFFF), KRT_ERR_RECEIVE);
    EXPECT_EQ(fake_.calls.back(), "WaitForEvent " + Event() + " 1");
}

// ---- images ----

TEST_F(UsbOnFake, TheDefaultImageIsReadInTwoHalvesAndWrittenInFourQuarters) {
    OpenFirst();
    const Bytes image = Pattern(73728, 5);
    // One entry holds the whole image. A read that asks for less than the entry leaves the
    // remainder for the next read, so the two halves join up.
    fake_.pipeIn.assign(1, image);
    Bytes got(73728);
    EXPECT_EQ(UsbReadImage(handle_, got.data(), 73728), 0);
    EXPECT_EQ(got, image);
    // A single announcement covers both reads, and likewise the four writes below.
    Calls reads = Announce();
    reads.push_back("ReadDeviceFile " + In() + " 36864");
    reads.push_back("ReadDeviceFile " + In() + " 36864");
    EXPECT_EQ(fake_.calls, reads);
    EXPECT_EQ(fake_.controlRequests.back(), Request(1, 8192));

    fake_.calls.clear();
    EXPECT_EQ(UsbWriteImage(handle_, image.data(), 73728), 0);
    Calls writes = Announce();
    for (int i = 0; i < 4; ++i) writes.push_back("WriteDeviceFile " + Out() + " 18432");
    EXPECT_EQ(fake_.calls, writes);
    Bytes joined;
    for (const Bytes &w : fake_.pipeOutWrites) joined.insert(joined.end(), w.begin(), w.end());
    EXPECT_EQ(joined, image);
}

TEST_F(UsbOnFake, OddImageSizesMoveWhatTheQuartersAndHalvesCover) {
    OpenFirst();
    const Bytes image = Pattern(10);
    EXPECT_EQ(UsbWriteImage(handle_, image.data(), 10), 0);
    // A quarter of 10 is 2 bytes after rounding down, but the quarters start at 0, 2, 5 and 7,
    // which is i * 10 / 4 rounded down. Bytes 4 and 9 are therefore not sent. A size divisible by
    // four leaves no such gaps.
    const std::vector<Bytes> writes{
        {image[0], image[1]}, {image[2], image[3]}, {image[5], image[6]}, {image[7], image[8]}};
    EXPECT_EQ(fake_.pipeOutWrites, writes);

    fake_.pipeIn.assign(1, Pattern(11, 9));
    Bytes got(11, 0xAA);
    EXPECT_EQ(UsbReadImage(handle_, got.data(), 11), 0);
    // Half of 11 is 5, so two reads bring 10 bytes.
    Bytes expected = Pattern(10, 9);
    expected.push_back(0xAA);  // the last byte of an odd count stays unread
    EXPECT_EQ(got, expected);
}

TEST_F(UsbOnFake, AFailedFirstPartOfAnImageStopsItWithMinusOne) {
    OpenFirst();
    Bytes image = Pattern(73728);
    fake_.readFailures = -1;
    EXPECT_EQ(UsbReadImage(handle_, image.data(), 73728), -1);
    EXPECT_EQ(fake_.CountCalls("ReadDeviceFile"), 12);  // the second half is not tried

    // The second half's own result is passed on.
    fake_.calls.clear();
    fake_.readFailures = 0;
    // The entry is used up by the first half. The second finds nothing, fails all its attempts and
    // returns its own code, where a failed first half gives -1.
    fake_.pipeIn.assign(1, Bytes(36864, 1));
    EXPECT_EQ(UsbReadImage(handle_, image.data(), 73728), kBulkReadFailed);

    struct Case {
        int failingWrite;  // 0-based; its attempts fail for the whole window
        int result;
        int quarters;  // writes that succeeded
    };
    // Only the last quarter hands on its own result; a failure in an earlier one ends the image
    // with -1. The number of completed writes shows that no later quarter is tried.
    const Case cases[] = {{0, -1, 0}, {2, -1, 2}, {3, kBulkWriteTimedOut, 3}};
    for (const Case &c : cases) {
        fake_.calls.clear();
        fake_.pipeOutWrites.clear();
        int writes = 0;
        // The hook runs once a write has been taken, so arming the failure after write number n
        // makes the one with 0-based index n fail. Index 0 has no write before it and is armed
        // directly below.
        fake_.onPipeWrite = [&](FakeUsbDriver &, const std::uint8_t *, std::uint32_t) {
            if (++writes == c.failingWrite) fake_.writeFailures = -1;
        };
        if (c.failingWrite == 0) fake_.writeFailures = -1;
        EXPECT_EQ(UsbWriteImage(handle_, image.data(), 73728), c.result) << c.failingWrite;
        EXPECT_EQ(int(fake_.pipeOutWrites.size()), c.quarters) << c.failingWrite;
        fake_.writeFailures = 0;
        fake_.onPipeWrite = nullptr;
    }
    // Images too large for two or four bulk transfers give -1 without a byte moved.
    fake_.pipeOutWrites.clear();
    // A quarter of this size is 65537 bytes, one more than a single transfer may carry. The size
    // is thus refused at the first quarter.
    EXPECT_EQ(UsbWriteImage(handle_, image.data(), 4 * 65536 + 4), -1);
    EXPECT_TRUE(fake_.pipeOutWrites.empty());
}

// ---- a system without the driver ----

TEST(UsbWithoutTheDriver, CountsNothingAndOpensFailAtOnce) {
    // A plain test without the fixture, because the fixture would install a fake. With no platform
    // installed, the count has to be zero and the open has to fail without storing a record.
    platform::Install(nullptr);
    EXPECT_EQ(UsbCountDevices(), 0);
    DeviceHandle *handle = nullptr;
    EXPECT_EQ(KRTOpenDeviceEx(&handle, DEVICE_USB, 0, 0, 0, 0), -1);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace krt::link
