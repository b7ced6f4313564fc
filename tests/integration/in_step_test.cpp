// SPDX-License-Identifier: MIT
// After a call that the host gave up on (a cancel, a time-out) while the module went on (a
// reply still to come, an upload still streaming), the next command on the handle gets its
// own answer, never the stale one: on a pseudo-terminal, over tcp:// and rfc2217:// against
// the simulator's TCP server, and over the USB and mass-storage links through their fakes.
// The stale answer of a password check is 00, so every row checks first that a wrong
// password is still refused.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "module.h"
#include "platform/fake/fake_platform.h"
#include "pty_server.h"
#include "settings/process_values.h"
#include "tcp_server.h"
#include "udisk_sim_disk.h"
#include "usb_sim_driver.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Fault;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPort = 9;
inline constexpr unsigned char kRightPassword[4] = {0, 0, 0, 0};
inline constexpr unsigned char kWrongPassword[4] = {9, 9, 9, 9};
inline constexpr int kRefused = 0x13;
// Far above what a cancel takes on any of these lines, far below the waits it cuts short.
inline constexpr long long kCancelledWithinMs = 700;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Fault Late(std::uint32_t ms) {
    Fault fault;
    fault.kind = Fault::Kind::Late;
    fault.delayMs = ms;
    return fault;
}

int CheckPassword(DeviceHandle *handle, const unsigned char (&password)[4]) {
    unsigned char copy[4] = {password[0], password[1], password[2], password[3]};
    return KRTVfyPwd(handle, kAddress, copy);
}

// Runs `call` while another thread cancels it after `afterMs`; returns its result and how
// long after the cancel it returned.
int CallAndCancel(DeviceHandle *handle, const std::function<int()> &call, int afterMs,
                  long long *lateMs) {
    std::atomic<bool> cancelled{false};
    Clock::time_point at{};
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
        at = Clock::now();
        cancelled = true;
        KRTCancel(handle);
    });
    const int result = call();
    canceller.join();
    if (lateMs != nullptr) *lateMs = cancelled ? MsSince(at) : 0;
    return result;
}

// ---- the serial links: a pseudo-terminal and the simulator's TCP server ----

enum class LineKind { kPty, kTcp, kRfc2217 };

struct Line {
    LineKind kind;
    const char *name;
};

class SerialInStep : public ::testing::TestWithParam<Line> {
protected:
    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
        KRTSetComPortName(kPort, nullptr);
        if (pty_) pty_->Stop();
        if (tcp_) tcp_->Stop();
    }

    // The simulator behind the line, paced at 115200 baud on the pseudo-terminal.
    void Open() {
        std::string url;
        if (GetParam().kind == LineKind::kPty) {
            sim::ServerOptions options;
            options.pace = true;
            pty_ = std::make_unique<sim::PtyServer>(sim::ModuleOptions{}, options);
            ASSERT_TRUE(pty_->Start());
            url = pty_->SlavePath();
        } else {
            sim::TcpServerOptions options;
            options.rfc2217 = GetParam().kind == LineKind::kRfc2217;
            tcp_ = std::make_unique<sim::TcpServer>(sim::ModuleOptions{}, options);
            ASSERT_TRUE(tcp_->Start());
            url = tcp_->Url();
        }
        ASSERT_EQ(KRTSetComPortName(kPort, url.c_str()), 0);
        ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, kPort, 12, 2, 0), 0);
    }

    void Inject(const Fault &fault) {
        if (pty_) pty_->InjectFault(fault);
        if (tcp_) tcp_->InjectFault(fault);
    }

    // The information page, and how many frames its upload takes (the acknowledgement, the
    // data packets and the end packet).
    Bytes ReadPage(int *frames) {
        Bytes page(512, 0xAA);
        struct Count {
            int received = 0;
        } count;
        KRTSetTraceCallback(
            handle_,
            [](DeviceHandle *, int direction, const unsigned char *, int, void *context) {
                if (direction == KRT_TRACE_RECEIVED) ++static_cast<Count *>(context)->received;
            },
            &count);
        EXPECT_EQ(KRTReadInfPage(handle_, kAddress, page.data()), 0);
        KRTSetTraceCallback(handle_, nullptr, nullptr);
        if (frames != nullptr) *frames = count.received;
        return page;
    }

    // The next commands get their own answers: a wrong password is refused, the right one
    // passes, the page reads as it did before.
    void ExpectInStep(const Bytes &page, const char *row) {
        EXPECT_EQ(CheckPassword(handle_, kWrongPassword), kRefused) << row;
        EXPECT_EQ(CheckPassword(handle_, kRightPassword), 0) << row;
        EXPECT_EQ(ReadPage(nullptr), page) << row;
        int count = -1;
        EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0) << row;
        EXPECT_EQ(count, 0) << row;
    }

    std::unique_ptr<sim::PtyServer> pty_;
    std::unique_ptr<sim::TcpServer> tcp_;
    DeviceHandle *handle_ = nullptr;
};

// The module answers the right password 800 ms late; the host cancels at 150 ms.
TEST_P(SerialInStep, AReplyHeldPastACancelNeverAnswersTheNextCommand) {
    Open();
    const Bytes page = ReadPage(nullptr);
    Inject(Late(800));
    long long late = 0;
    EXPECT_EQ(CallAndCancel(
                  handle_, [&] { return CheckPassword(handle_, kRightPassword); }, 150, &late),
              KRT_ERR_CANCELLED);
    EXPECT_LT(late, kCancelledWithinMs);
    // The wrong password goes out at once, while the module is still at the old one.
    ExpectInStep(page, "held reply, cancel");
}

// The module answers the right password 1.5 s late, after the check's wait of 1 s.
TEST_P(SerialInStep, AReplyHeldPastTheWaitNeverAnswersTheNextCommand) {
    Open();
    const Bytes page = ReadPage(nullptr);
    Inject(Late(1500));
    EXPECT_EQ(CheckPassword(handle_, kRightPassword), KRT_ERR_RECEIVE);
    ExpectInStep(page, "held reply, time-out");
}

// Each frame of the page's upload comes 60 ms after the one before; the host cancels in
// the middle of it.
TEST_P(SerialInStep, AnUploadStreamingPastACancelNeverAnswersTheNextCommand) {
    Open();
    int frames = 0;
    const Bytes page = ReadPage(&frames);
    ASSERT_GE(frames, 3);
    for (int i = 0; i < frames; ++i) Inject(Late(60));
    Bytes got(512);
    long long late = 0;
    EXPECT_EQ(
        CallAndCancel(
            handle_, [&] { return KRTReadInfPage(handle_, kAddress, got.data()); }, 150, &late),
        KRT_ERR_CANCELLED);
    EXPECT_LT(late, kCancelledWithinMs);
    ExpectInStep(page, "streaming upload, cancel");
}

// The upload's packets come so slowly that the page is not over within its 8 s; the module
// goes on sending the rest after the call gave up.
TEST_P(SerialInStep, AnUploadStreamingPastItsTimeLimitNeverAnswersTheNextCommand) {
    Open();
    int frames = 0;
    const Bytes page = ReadPage(&frames);
    ASSERT_GE(frames, 3);
    // The data phase (all frames but the acknowledgement) takes longer than 8 s.
    const auto gap = static_cast<std::uint32_t>(8000 / (frames - 1) + 600);
    Inject(Late(10));
    for (int i = 1; i < frames; ++i) Inject(Late(gap));
    Bytes got(512);
    EXPECT_EQ(KRTReadInfPage(handle_, kAddress, got.data()), KRT_ERR_RECEIVE);
    ExpectInStep(page, "streaming upload, time-out");
}

INSTANTIATE_TEST_SUITE_P(Lines, SerialInStep,
                         ::testing::Values(Line{LineKind::kPty, "pty"}, Line{LineKind::kTcp, "tcp"},
                                           Line{LineKind::kRfc2217, "rfc2217"}),
                         [](const ::testing::TestParamInfo<Line> &param) {
                             return std::string(param.param.name);
                         });

// A cancel at any moment of a password check whose answer comes late: before the frame went
// out, while it went, while the answer was held or coming, or after the call was over. The
// next check always gets its own answer.
TEST(SerialInStepAtRandom, ACancelAtAnyMomentLeavesTheLineInStep) {
    sim::ServerOptions options;
    options.pace = true;
    sim::PtyServer pty(sim::ModuleOptions{}, options);
    ASSERT_TRUE(pty.Start());
    ASSERT_EQ(KRTSetComPortName(kPort, pty.SlavePath().c_str()), 0);
    DeviceHandle *handle = nullptr;
    ASSERT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, kPort, 12, 2, 0), 0);
    std::mt19937 random(20270104);
    std::uniform_int_distribution<int> held(0, 20), cancelAt(0, 25);
    int cancelled = 0;
    for (int i = 0; i < 200; ++i) {
        pty.InjectFault(Late(static_cast<std::uint32_t>(held(random))));
        const int result = CallAndCancel(
            handle, [&] { return CheckPassword(handle, kRightPassword); }, cancelAt(random),
            nullptr);
        ASSERT_TRUE(result == 0 || result == KRT_ERR_CANCELLED) << i << ": " << result;
        if (result == KRT_ERR_CANCELLED) ++cancelled;
        ASSERT_EQ(CheckPassword(handle, kWrongPassword), kRefused) << i;
    }
    // Most tries met the call in progress; some came too late to.
    EXPECT_GT(cancelled, 20);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle, kAddress, &count), 0);
    KRTCloseDeviceEx(handle);
    KRTSetComPortName(kPort, nullptr);
}

// ---- USB and mass storage, through their fakes ----

enum class RawKind { kUsb, kUDisk };

struct RawCase {
    RawKind kind;
    bool cancel;  // else the reply is missed by the read (a time-out)
    const char *name;
};

class RawInStep : public ::testing::TestWithParam<RawCase> {
protected:
    void SetUp() override {
        ResetProcessValues();
        if (GetParam().kind == RawKind::kUsb) {
            Process().usbIoEvent = fake_.NewEvent();
            usb_ = std::make_unique<UsbSimDriver>(fake_, module_);
            ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_USB, 0, 0, 2, 0), 0);
        } else {
            udisk_ = std::make_unique<UDiskSimDisk>(fake_, module_);
            ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_UDISK, 0, 0, 2, 0), 0);
        }
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
        }
        usb_.reset();
        udisk_.reset();
        Process().usbIoEvent = nullptr;
        ResetProcessValues();
    }

    void HoldNextReply() {
        if (usb_) usb_->HoldNextReply();
        if (udisk_) udisk_->HoldNextReply();
    }
    // A cancel raised from inside the next read of the reply, or none.
    void CancelAtNextRead(bool on) {
        auto cancel = [this, on] {
            if (on && armed_) KRTCancel(handle_);
        };
        armed_ = on;
        if (udisk_) udisk_->onRead = cancel;
        if (usb_) {
            auto previous = fake_.beforePipeRead;
            fake_.beforePipeRead = [cancel, previous](platform::FakeUsbDriver &driver,
                                                      std::uint32_t count) {
                cancel();
                if (previous) previous(driver, count);
            };
        }
    }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    sim::Module module_;
    std::unique_ptr<UsbSimDriver> usb_;
    std::unique_ptr<UDiskSimDisk> udisk_;
    DeviceHandle *handle_ = nullptr;
    bool armed_ = false;
};

// The module's answer to the right password comes only after the host has sent its next
// frame; without care it would answer the wrong password with 00.
TEST_P(RawInStep, AHeldReplyNeverAnswersTheNextCommand) {
    HoldNextReply();
    if (GetParam().cancel) CancelAtNextRead(true);
    EXPECT_EQ(CheckPassword(handle_, kRightPassword),
              GetParam().cancel ? KRT_ERR_CANCELLED : KRT_ERR_RECEIVE);
    armed_ = false;
    EXPECT_EQ(CheckPassword(handle_, kWrongPassword), kRefused);
    EXPECT_EQ(CheckPassword(handle_, kRightPassword), 0);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 0);
}

// A cancel after the first half of an image: the module goes on streaming the second half,
// and answers the next frame only after it.
class RawUploadInStep : public RawInStep {};

TEST_P(RawUploadInStep, AnUploadStreamingPastACancelNeverAnswersTheNextCommand) {
    int reads = 0;
    if (usb_) {
        usb_->FinishUploadsFirst();
        auto previous = fake_.beforePipeRead;
        fake_.beforePipeRead = [&, previous](platform::FakeUsbDriver &driver, std::uint32_t count) {
            // The second half's read finds nothing yet and the cancel ends its retries.
            if (++reads == 2) {
                KRTCancel(handle_);
                return;
            }
            if (previous) previous(driver, count);
        };
    } else {
        udisk_->FinishUploadsFirst();
        udisk_->onRead = [&] {
            if (++reads == 1) KRTCancel(handle_);  // the next request is not made
        };
    }
    std::vector<unsigned char> image(256 * 288);
    int size = 0;
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), KRT_ERR_CANCELLED);
    EXPECT_EQ(CheckPassword(handle_, kWrongPassword), kRefused);
    EXPECT_EQ(CheckPassword(handle_, kRightPassword), 0);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 0);
}

INSTANTIATE_TEST_SUITE_P(Links, RawInStep,
                         ::testing::Values(RawCase{RawKind::kUsb, true, "UsbCancel"},
                                           RawCase{RawKind::kUsb, false, "UsbTimeOut"},
                                           RawCase{RawKind::kUDisk, true, "UDiskCancel"},
                                           RawCase{RawKind::kUDisk, false, "UDiskTimeOut"}),
                         [](const ::testing::TestParamInfo<RawCase> &param) {
                             return std::string(param.param.name);
                         });

// A raw upload has no time-out of its own to miss: its rows are the cancels.
INSTANTIATE_TEST_SUITE_P(Links, RawUploadInStep,
                         ::testing::Values(RawCase{RawKind::kUsb, true, "UsbCancel"},
                                           RawCase{RawKind::kUDisk, true, "UDiskCancel"}),
                         [](const ::testing::TestParamInfo<RawCase> &param) {
                             return std::string(param.param.name);
                         });

}  // namespace
}  // namespace krt::test
