// SPDX-License-Identifier: MIT
// The library against the simulated module over a real serial line (a pseudo-terminal on
// Linux, a Win32 COM port under wine), through the public API only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "krt.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Fault;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

const Bytes kOpenFrame{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                       0x07, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};
const Bytes kOpenFramePlus30{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                             0x07, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4B};
// The template count that brings the line in step before the password check.
const Bytes kProbeFrame{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x1D, 0x00, 0x21};
const Bytes kProbeFramePlus30{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
                              0x01, 0x00, 0x03, 0x4D, 0x00, 0x51};

Bytes Joined(Bytes first, const Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Fault Make(Fault::Kind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
}

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override { StartSim({}); }

    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
        const unsigned char zero[4] = {0, 0, 0, 0};
        KRTSetOpenPassword(zero);
    }

    void StartSim(const SimSettings &settings) {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
        sim_.reset();  // the old one unmaps the port when it goes
        sim_ = SimHarness::Start(settings);
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
    }

    int Open() { return KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0); }

    void OpenOrFail() {
        ASSERT_EQ(Open(), 0);
        ASSERT_NE(handle_, nullptr);
        sim_->ClearRecords();
    }

    std::unique_ptr<SimHarness> sim_;
    DeviceHandle *handle_ = nullptr;
};

// The open first brings the line in step (a template count, whose answer nothing the module
// may still send for an earlier process looks like), then checks the password.
TEST_F(SerialLink, OpenSendsExactlyTheProbeAndThePasswordFrame) {
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(sim_->RawReceived(), Joined(kProbeFrame, kOpenFrame));
}

TEST_F(SerialLink, CaptureRoundTrip) {
    OpenOrFail();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(sim_->RawReceived(),
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));
    sim_->SetFinger(0);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 2);
}

TEST_F(SerialLink, AddressGoesIntoTheFrameAndAnyReplyAddressIsAccepted) {
    OpenOrFail();
    // The simulator answers with the address it was sent.
    EXPECT_EQ(KRTGetImage(handle_, 0x12345678), 0);
    const Bytes raw = sim_->RawReceived();
    ASSERT_EQ(raw.size(), 12u);
    EXPECT_EQ(Bytes(raw.begin() + 2, raw.begin() + 6), (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(SerialLink, ModuleOfThePlus30SetIsOpenedOnTheSecondAttempt) {
    SimSettings settings;
    settings.plus30 = true;
    StartSim(settings);
    const auto start = Clock::now();
    ASSERT_EQ(Open(), 0);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 1000);  // the first password exchange waits out its 1000 ms
    EXPECT_LT(elapsed, 2500);
    // The first attempt's probe goes unanswered.
    EXPECT_EQ(sim_->RawReceived(),
              Joined(Joined(kProbeFrame, kProbeFramePlus30), kOpenFramePlus30));

    sim_->ClearRecords();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(sim_->RawReceived(),
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x31, 0x00, 0x35}));
}

TEST_F(SerialLink, StrayBytesBeforeAReplyAreSkipped) {
    OpenOrFail();
    Fault stray = Make(Fault::Kind::StrayBytes);
    stray.bytes = {0x00, 0x55, 0xEF};
    sim_->InjectFault(stray);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    stray.bytes = {0xEF, 0x00, 0xEF, 0xEF};  // EFs not followed by 01 do not stop the search
    sim_->InjectFault(stray);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
}

TEST_F(SerialLink, WrongChecksumFailsAsSoonAsTheFrameIsComplete) {
    OpenOrFail();
    sim_->InjectFault(Make(Fault::Kind::BadChecksum));
    const auto start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -2);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);  // the link is fine afterwards
}

TEST_F(SerialLink, StallMidFrameFailsOnceTheWaitHasPassed) {
    OpenOrFail();
    Fault stall = Make(Fault::Kind::Stall);
    stall.count = 10;  // header, address, identifier, length and the confirmation code
    sim_->InjectFault(stall);
    unsigned char password[4] = {0, 0, 0, 0};
    const auto start = Clock::now();
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, password), -2);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LT(elapsed, 2000);
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, password), 0);
}

TEST_F(SerialLink, OverLongLengthFieldFailsAtOnceAndTheNextCommandWorks) {
    OpenOrFail();
    sim_->InjectFault(Make(Fault::Kind::OverLong));
    const auto start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -2);  // despite the 160 s wait of a capture
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
}

TEST_F(SerialLink, LateAnswerWithinTheCaptureWaitIsReceived) {
    OpenOrFail();
    Fault late = Make(Fault::Kind::Late);
    late.delayMs = 1500;  // longer than any wait but the capture's
    sim_->InjectFault(late);
    const auto start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_GE(MsSince(start), 1400);
}

TEST_F(SerialLink, SilentModuleFailsBothAttemptsAndLeavesTheLastRecordOpen) {
    sim_->SetPersistentFault(Make(Fault::Kind::Silence));
    const auto start = Clock::now();
    EXPECT_EQ(Open(), -2);
    const long long elapsed = MsSince(start);
    EXPECT_GE(elapsed, 2000);
    EXPECT_LT(elapsed, 3500);
    // The second attempt's port opened: the record is the caller's to close.
    ASSERT_NE(handle_, nullptr);
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(sim_->RawReceived(), Joined(kProbeFrame, kProbeFramePlus30));
}

TEST_F(SerialLink, OpenPasswordIsASetting) {
    SimSettings settings;
    settings.password = {0x01, 0x02, 0x03, 0x04};
    StartSim(settings);
    // Refused with code 0x13, then the +0x30 attempt meets silence: the refusal is the answer.
    EXPECT_EQ(Open(), 0x13);
    ASSERT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;

    const unsigned char password[4] = {0x01, 0x02, 0x03, 0x04};
    ASSERT_EQ(KRTSetOpenPassword(password), 0);
    sim_->ClearRecords();
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(sim_->RawReceived(),
              Joined(kProbeFrame, Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x07, 0x13,
                                        0x01, 0x02, 0x03, 0x04, 0x00, 0x25}));
    EXPECT_EQ(KRTSetOpenPassword(nullptr), KRT_ERR_PARAMETER);
}

TEST_F(SerialLink, VerifyWritesTheOffsetIntoByteZeroOnlyWhenAReplyArrived) {
    OpenOrFail();
    unsigned char password[4] = {0x55, 0x01, 0x02, 0x03};
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, password), 0x13);  // wrong password
    EXPECT_EQ(Bytes(password, password + 4), (Bytes{0x00, 0x01, 0x02, 0x03}));

    sim_->InjectFault(Make(Fault::Kind::Silence));
    unsigned char untouched[4] = {0x55, 0x01, 0x02, 0x03};
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, untouched), -2);
    EXPECT_EQ(Bytes(untouched, untouched + 4), (Bytes{0x55, 0x01, 0x02, 0x03}));

    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, nullptr), KRT_ERR_PARAMETER);
}

TEST_F(SerialLink, VerifyAfterAPlus30OpenWrites0x30) {
    SimSettings settings;
    settings.plus30 = true;
    StartSim(settings);
    ASSERT_EQ(Open(), 0);
    unsigned char password[4] = {0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, password), 0);
    EXPECT_EQ(password[0], 0x30);
}

TEST_F(SerialLink, CloseAnswersForNullMinusOneAndOpenHandles) {
    EXPECT_EQ(KRTCloseDeviceEx(nullptr), 1);
    EXPECT_EQ(KRTCloseDeviceEx(reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0})), 1);
    OpenOrFail();
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;
    // The port is free again: it opens at once.
    EXPECT_EQ(Open(), 0);
}

TEST_F(SerialLink, APortIsNotShared) {
    if (!sim_->PortsAreExclusive()) GTEST_SKIP() << "this system shares serial ports";
    OpenOrFail();
    DeviceHandle *second = nullptr;
    EXPECT_EQ(KRTOpenDeviceEx(&second, DEVICE_COM, sim_->ComPort(), 12, 2, 0), -1);
    EXPECT_EQ(second, nullptr);
}

// Open descriptors of this process where the system lists them (Linux), else -1.
int OpenDescriptors() {
    std::error_code error;
    const std::filesystem::path fds("/proc/self/fd");
    if (!std::filesystem::is_directory(fds, error)) return -1;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator(fds, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

// Memory is checked by the sanitizer build's leak checker; descriptors here.
TEST_F(SerialLink, AThousandOpensAndClosesLeaveNothingBehind) {
    const int before = OpenDescriptors();
    for (int i = 0; i < 1000; ++i) {
        DeviceHandle *handle = nullptr;
        ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, sim_->ComPort(), 12, i % 4, 0), 0) << i;
        ASSERT_EQ(KRTCloseDeviceEx(handle), 0) << i;
    }
#ifdef _WIN32
    // Under wine the process also holds the descriptors of wine's own machinery (its X11
    // driver under the display tests' X server, the cache of server descriptors), which come
    // and go by themselves by a few dozen; a port leaked per open would still show as a
    // thousand.
    EXPECT_NEAR(OpenDescriptors(), before, 100);
#else
    EXPECT_EQ(OpenDescriptors(), before);
#endif
}

TEST_F(SerialLink, PacedRepliesTakeTheirTimeOnTheLine) {
    SimSettings settings;
    settings.pace = true;
    StartSim(settings);
    // 9600 baud: the 12-byte acknowledgement needs 12 * 11 bits, about 14 ms, on the line.
    ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 1, 0, 0), 0);
    const auto start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_GE(MsSince(start), 13);
}

TEST(SerialLinkWithoutModule, MissingPortFailsBothAttempts) {
    ASSERT_EQ(KRTSetComPortName(16, "/nonexistent/krt-port"), 0);
    DeviceHandle *handle = reinterpret_cast<DeviceHandle *>(0x1);
    EXPECT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, 16, 12, 0, 0), -1);
    EXPECT_EQ(handle, nullptr);
    KRTSetComPortName(16, nullptr);
}

}  // namespace
}  // namespace krt::test
