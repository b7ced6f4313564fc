// SPDX-License-Identifier: MIT
// The USB bulk link end to end: the library's public functions over the fake driver, wired
// in-process to the simulator's module. Opening with the password and with the +0x30 code
// set, the size announced for the information page, the link's own results and a module that
// vanishes; the session both raw links share is in raw_link_session_test.cpp.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "krt.h"
#include "module.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "raw_link_session.h"
#include "settings/process_values.h"
#include "usb_sim_driver.h"

namespace krt::test {
namespace {

using namespace raw_link;

class UsbWithModule : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessValues();
        Process().usbIoEvent = fake_.NewEvent();
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
        }
        EXPECT_EQ(fake_.OpenHandles(), 0);        // every file the opens made was closed
        EXPECT_EQ(fake_.handles.strayCloses, 0);  // and none twice
        Process().usbIoEvent = nullptr;
        ResetProcessValues();
    }

    int Open() { return KRTOpenDeviceEx(&handle_, DEVICE_USB, 0, 0, 2, 0); }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    sim::Module module_;
    UsbSimDriver driver_{fake_, module_};
    DeviceHandle *handle_ = nullptr;
};

TEST_F(UsbWithModule, OpensWithThePasswordAndRefusesAWrongOne) {
    module_.options().password = {0x12, 0x34, 0x56, 0x78};
    const unsigned char password[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(KRTSetOpenPassword(password), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(protocol::GetCodeOffset(handle_), 0);
    ASSERT_FALSE(driver_.frames().empty());
    EXPECT_EQ(driver_.frames()[0].payload, (Bytes{0x13, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;

    const unsigned char wrong[4] = {1, 2, 3, 4};
    ASSERT_EQ(KRTSetOpenPassword(wrong), 0);
    // Refused by the module (0x13) on the first attempt; the second one's 0x43 is a code it
    // does not know and goes unanswered, so the refusal is what the open reports.
    EXPECT_EQ(Open(), 0x13);
    EXPECT_EQ(driver_.frames().back().payload[0], 0x43);
}

TEST_F(UsbWithModule, TheSecondAttemptSpeaksThePlus30CodeSet) {
    module_.options().codeSet = sim::CodeSet::Plus30;
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(protocol::GetCodeOffset(handle_), 0x30);
    // The first attempt's password frame went unanswered; its files were closed, pipes first,
    // before the second attempt opened the interface again.
    ASSERT_EQ(driver_.frames().size(), 2u);
    EXPECT_EQ(driver_.frames()[0].payload[0], 0x13);
    EXPECT_EQ(driver_.frames()[1].payload[0], 0x43);
    const std::string openDevice = "OpenDeviceFile " + fake_.interfaces[0].path;
    std::vector<std::string> between;
    int opens = 0;
    for (const std::string &call : fake_.calls) {
        if (call == openDevice) ++opens;
        if (opens == 1 && call.rfind("CloseHandle", 0) == 0) between.push_back(call);
    }
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(between, (std::vector<std::string>{"CloseHandle 0x801", "CloseHandle 0x802",
                                                 "CloseHandle 0x800"}));
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(driver_.frames().back().payload[0], 0x31);
}

// The session itself (enrolment, templates, information page, images) is in
// raw_link_session_test.cpp, for both raw links.

// The upload of the information page announces its 512 bytes to the driver.
TEST_F(UsbWithModule, TheInformationPageRequestCarriesItsSize) {
    ASSERT_EQ(Open(), 0);
    Bytes page(512, 0xAA);
    EXPECT_EQ(KRTReadInfPage(handle_, kAddress, page.data()), 0);
    EXPECT_EQ(page, module_.InfoPage());
    EXPECT_EQ(fake_.controlRequests.back()[2], 0x00);  // 512 = 0x0200
    EXPECT_EQ(fake_.controlRequests.back()[3], 0x02);
}

TEST_F(UsbWithModule, TheLinksOwnResultsReachTheCallerOfATransfer) {
    ASSERT_EQ(Open(), 0);
    struct Case {
        const char *name;
        // Faults set once the driver took the announcement of the data (or, for one that is
        // to fail itself, of the command frame before it).
        bool atFrame;
        std::function<void(platform::FakePlatform &)> fault;
        std::function<int(DeviceHandle *)> transfer;
        int result;
    };
    static Bytes data(256 * 288);
    const Case cases[] = {
        {"reads that keep failing", false, [](platform::FakePlatform &f) { f.readFailures = -1; },
         [](DeviceHandle *h) {
             int length = 0;
             return KRTUpChar(h, kAddress, 1, data.data(), &length);
         },
         16},
        {"writes that keep failing", false, [](platform::FakePlatform &f) { f.writeFailures = -1; },
         [](DeviceHandle *h) { return KRTDownChar(h, kAddress, 1, data.data(), 512); }, 4},
        {"a refused announcement", true, [](platform::FakePlatform &f) { f.controlFailures = 1; },
         [](DeviceHandle *h) {
             int size = 0;
             return KRTUpImage(h, kAddress, data.data(), &size);
         },
         -4},
        {"the first half of an image lost", false,
         [](platform::FakePlatform &f) { f.readFailures = 12; },
         [](DeviceHandle *h) {
             int size = 0;
             return KRTUpImage(h, kAddress, data.data(), &size);
         },
         -1},
    };
    for (const Case &c : cases) {
        driver_.onAnnounce = [&](bool dataFollows) {
            if (dataFollows != c.atFrame) c.fault(fake_);
        };
        EXPECT_EQ(c.transfer(handle_), c.result) << c.name;
        driver_.onAnnounce = nullptr;
        fake_.readFailures = fake_.writeFailures = fake_.controlFailures = 0;
        module_.TakeRawUpload();  // what the module still had to send
    }
    // The handle stays usable: data announcements that fail close nothing.
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
}

TEST_F(UsbWithModule, AReadThatBringsLessIsSuccessAndTheCountTellsIt) {
    ASSERT_EQ(Open(), 0);
    // The driver hands over at most 300 bytes a read, as when the module ends its transfer
    // early; every buffer keeps a guard behind its contract size. What the module did not get
    // to send is dropped after each transfer.
    const auto drop = [&] {
        fake_.pipeIn.clear();
        module_.TakeRawUpload();
    };
    fake_.shortTransfer = 300;
    Bytes data(512 + 8, 0xEE);
    int length = -1;
    EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, data.data(), &length), 0);
    EXPECT_EQ(length, 300);
    EXPECT_EQ(Bytes(data.begin() + 512, data.end()), Bytes(8, 0xEE));
    drop();
    // The page has no count to tell: fewer than its 512 bytes is a failure.
    EXPECT_EQ(KRTReadInfPage(handle_, kAddress, data.data()), KRT_ERR_RECEIVE);
    drop();
    Bytes image(256 * 288 + 8, 0xEE);
    int size = -1;
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    EXPECT_EQ(size, 600);  // 300 of each half
    EXPECT_EQ(Bytes(image.end() - 8, image.end()), Bytes(8, 0xEE));
    drop();
    fake_.shortTransfer = 0;
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
}

TEST_F(UsbWithModule, AModuleThatVanishesFailsEveryLaterCommand) {
    ASSERT_EQ(Open(), 0);
    fake_.controlFailures = -1;
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -1);
    EXPECT_EQ(KRTEmpty(handle_, kAddress), -1);
    EXPECT_EQ(fake_.OpenHandles(), 0);        // the dead module's files are closed...
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);  // ...and its record is still the caller's
    handle_ = nullptr;
}

}  // namespace
}  // namespace krt::test
