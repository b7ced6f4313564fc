// SPDX-License-Identifier: MIT
// The mass-storage link end to end: the library's public functions over the fake SCSI disk,
// wired in-process to the simulator's module. Finding the module by letter and by disk
// interface, opening with the password and with the +0x30 code set, and a failing disk; the
// session both raw links share is in raw_link_session_test.cpp.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krt.h"
#include "module.h"
#include "platform/fake/fake_platform.h"
#include "raw_link_session.h"
#include "settings/process_values.h"
#include "udisk_sim_disk.h"

namespace krt::test {
namespace {

using namespace raw_link;

class UDiskWithModule : public ::testing::Test {
protected:
    void SetUp() override { ResetProcessValues(); }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
        }
        EXPECT_EQ(fake_.OpenHandles(), 0);  // every volume and disk the searches opened is closed
        EXPECT_EQ(fake_.handles.strayCloses, 0);  // and none twice
        ResetProcessValues();
    }

    int Open(int index = 0) { return KRTOpenDeviceEx(&handle_, DEVICE_UDISK, 0, 0, 2, index); }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    sim::Module module_;
    DeviceHandle *handle_ = nullptr;
};

class UDiskBehindE : public UDiskWithModule {
protected:
    UDiskSimDisk disk_{fake_, module_, 'E', "disk-E"};
};

TEST_F(UDiskBehindE, IsCountedAndOpensWithThePassword) {
    int letters[24] = {};
    EXPECT_EQ(KRTGetUDiskNum(letters), 1);
    EXPECT_EQ(letters[0], 'E');

    module_.options().password = {0x12, 0x34, 0x56, 0x78};
    const unsigned char password[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(KRTSetOpenPassword(password), 0);
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(disk_.frames().size(), 1u);
    EXPECT_EQ(disk_.frames()[0].payload, (Bytes{0x13, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;

    const unsigned char wrong[4] = {1, 2, 3, 4};
    ASSERT_EQ(KRTSetOpenPassword(wrong), 0);
    // Refused (0x13) on the first attempt; the second one's 0x43 goes unanswered, and the
    // refusal is what the open reports.
    EXPECT_EQ(Open(), 0x13);
    EXPECT_EQ(disk_.frames().back().payload[0], 0x43);
}

TEST_F(UDiskBehindE, IndexOneMeetsTheSameModuleAgainAndFails) {
    EXPECT_EQ(Open(1), -1);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_TRUE(disk_.frames().empty());
}

TEST_F(UDiskWithModule, AModuleWithoutALetterIsOpenedThroughItsDisk) {
    UDiskSimDisk disk(fake_, module_, 0, "\\\\?\\usbstor#disk&ven_krt#0001");
    EXPECT_EQ(KRTGetUDiskNum(nullptr), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
}

TEST_F(UDiskWithModule, TheSecondAttemptSpeaksThePlus30CodeSet) {
    UDiskSimDisk disk(fake_, module_);
    module_.options().codeSet = sim::CodeSet::Plus30;
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(disk.frames().size(), 2u);
    EXPECT_EQ(disk.frames()[0].payload[0], 0x13);
    EXPECT_EQ(disk.frames()[1].payload[0], 0x43);
    // The volume of the first attempt was closed before the second scan opened it again.
    EXPECT_EQ(fake_.CountCalls("StorageOpen \\\\.\\E:"), 2);
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(disk.frames().back().payload[0], 0x31);
}

// The session itself (enrolment, templates, information page, images) is in
// raw_link_session_test.cpp, for both raw links.

TEST_F(UDiskBehindE, AFailingDiskFailsTheCommandsAndStaysTheCallers) {
    ASSERT_EQ(Open(), 0);
    for (int i = 0; i < 1000; ++i)
        fake_.storage.failingRequests.insert(static_cast<int>(fake_.storage.requests.size()) + i);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), KRT_ERR_SEND);
    Bytes data(512);
    int length = 0;
    EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, data.data(), &length), KRT_ERR_SEND);
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;
}

TEST_F(UDiskBehindE, AFailedRawReadGivesOne) {
    ASSERT_EQ(Open(), 0);
    // The command frame goes through; the read of the data after it fails.
    const int next = static_cast<int>(fake_.storage.requests.size());
    fake_.storage.failingRequests = {next + 1};
    Bytes data(512);
    int length = 0;
    EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, data.data(), &length), 1);
    fake_.storage.failingRequests = {next + 3};  // the second half of an image
    Bytes image(kWidth * kHeight);
    int size = 0;
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 1);
}

}  // namespace
}  // namespace krt::test
