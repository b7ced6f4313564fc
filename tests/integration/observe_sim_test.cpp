// SPDX-License-Identifier: MIT
// Cancelling a call, the frame trace and the serial line at the speed of the wire, against the
// simulated module over a real serial line (a pseudo-terminal on Linux, a Win32 COM port under
// wine), through the public API only.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <pthread.h>
#include <csignal>
#endif

#include "krt.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Fault;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPixels = 256 * 288;
// Far below every wait a cancel cuts short (160 s, 8 s, seconds of a data phase), and far
// above the 100 ms it takes, so that a loaded machine does not make the test fail.
inline constexpr long long kCancelledWithinMs = 1500;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

Fault Make(Fault::Kind kind) {
    Fault fault;
    fault.kind = kind;
    return fault;
}

class Observe : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
    }

    void Start(bool pace, int baudMultiplier) {
        SimSettings settings;
        settings.pace = pace;
        sim_ = SimHarness::Start(settings);
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
        ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), baudMultiplier, 2, 0), 0);
    }

    std::unique_ptr<SimHarness> sim_;
    DeviceHandle *handle_ = nullptr;
};

// ---- cancel ----

// The calls a cancel ends, each at a different wait of the serial link.
struct CancelPoint {
    const char *name;
    std::function<void(SimHarness &)> prepare;
    std::function<int(DeviceHandle *)> call;
};

std::vector<CancelPoint> CancelPoints() {
    return {
        // The module says nothing: the reply wait of 160 s.
        {"capture wait", [](SimHarness &s) { s.InjectFault(Make(Fault::Kind::Silence)); },
         [](DeviceHandle *h) { return KRTGetImage(h, kAddress); }},
        // An image of 36864 packed bytes streams in for about 3 s at 115200 baud.
        {"upload data phase", [](SimHarness &) {},
         [](DeviceHandle *h) {
             Bytes image(kPixels);
             int size = -77;
             return KRTUpImage(h, kAddress, image.data(), &size);
         }},
        // The same going out: writes at the line's pace with a pause after every packet.
        {"download data phase", [](SimHarness &) {},
         [](DeviceHandle *h) {
             const Bytes image(kPixels, 0x80);
             return KRTDownImage(h, kAddress, image.data(), kPixels);
         }},
    };
}

TEST_F(Observe, CancelFromAnotherThreadEndsEveryWaitAndTheHandleStaysUsable) {
    Start(true, 12);
    for (const CancelPoint &point : CancelPoints()) {
        point.prepare(*sim_);
        std::atomic<bool> returned{false};
        Clock::time_point cancelledAt{};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancelledAt = Clock::now();
            EXPECT_EQ(KRTCancel(handle_), 0);
        });
        const int result = point.call(handle_);
        returned = true;
        const long long latency = MsSince(cancelledAt);
        canceller.join();
        EXPECT_EQ(result, KRT_ERR_CANCELLED) << point.name;
        EXPECT_LT(latency, kCancelledWithinMs) << point.name;
        sim_->ClearFaults();
        // The next command finds the line in step: what the module still sent is drained.
        unsigned char password[4] = {0, 0, 0, 0};
        EXPECT_EQ(KRTVfyPwd(handle_, kAddress, password), 0) << point.name;
    }
}

TEST_F(Observe, CancelWithNoCallInProgressDoesNothing) {
    Start(false, 12);
    EXPECT_EQ(KRTCancel(handle_), 0);
    // Not kept for later: the next call runs to its end.
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(KRTCancel(nullptr), KRT_ERR_SEND);
    EXPECT_EQ(KRTCancel(reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0})), KRT_ERR_SEND);
    DeviceHandle *stale = handle_;
    ASSERT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;
    EXPECT_EQ(KRTCancel(stale), KRT_ERR_SEND);
    EXPECT_EQ(KRTSetTraceCallback(stale, nullptr, nullptr), KRT_ERR_SEND);
    EXPECT_EQ(KRTSetHandleProgressCallback(stale, nullptr, nullptr), KRT_ERR_SEND);
}

#ifndef _WIN32
DeviceHandle *g_interrupted = nullptr;

extern "C" void CancelOnSigint(int) {
    KRTCancel(g_interrupted);
}

TEST_F(Observe, CancelFromASignalHandler) {
    Start(false, 12);
    g_interrupted = handle_;
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = CancelOnSigint;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &action, &previous), 0);
    sim_->InjectFault(Make(Fault::Kind::Silence));
    const pthread_t waiter = pthread_self();
    std::thread interrupter([waiter] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        pthread_kill(waiter, SIGINT);  // the handler runs on the waiting thread itself
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), KRT_ERR_CANCELLED);
    EXPECT_LT(MsSince(start), 300 + kCancelledWithinMs);
    interrupter.join();
    sigaction(SIGINT, &previous, nullptr);
    g_interrupted = nullptr;
    sim_->ClearFaults();
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
}
#endif

// ---- trace ----

struct TraceLog {
    std::vector<std::pair<int, Bytes>> blocks;
};

void KRT_API RecordTrace(DeviceHandle *, int direction, const unsigned char *bytes, int length,
                         void *context) {
    static_cast<TraceLog *>(context)->blocks.emplace_back(direction, Bytes(bytes, bytes + length));
}

bool ChecksumHolds(const Bytes &frame) {
    if (frame.size() < 11) return false;
    unsigned sum = 0;
    for (std::size_t i = 6; i + 2 < frame.size(); ++i) sum += frame[i];
    return (sum & 0xFFFF) == frame[frame.size() - 2] * 256u + frame[frame.size() - 1];
}

TEST_F(Observe, TraceShowsEveryFrameAlsoOneWithABadChecksum) {
    Start(false, 12);
    TraceLog log;
    ASSERT_EQ(KRTSetTraceCallback(handle_, RecordTrace, &log), 0);
    sim_->InjectFault(Make(Fault::Kind::BadChecksum));
    EXPECT_EQ(KRTGetImage(handle_, kAddress), KRT_ERR_RECEIVE);
    ASSERT_EQ(log.blocks.size(), 2u);
    EXPECT_EQ(log.blocks[0].first, KRT_TRACE_SENT);
    EXPECT_EQ(log.blocks[0].second,
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));
    EXPECT_EQ(log.blocks[1].first, KRT_TRACE_RECEIVED);
    EXPECT_EQ(log.blocks[1].second.size(), 12u);
    EXPECT_FALSE(ChecksumHolds(log.blocks[1].second));

    // A good reply passes its check; with the trace off nothing more is recorded.
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    ASSERT_EQ(log.blocks.size(), 4u);
    EXPECT_TRUE(ChecksumHolds(log.blocks[3].second));
    ASSERT_EQ(KRTSetTraceCallback(handle_, nullptr, nullptr), 0);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(log.blocks.size(), 4u);
}

// ---- the line at the speed of the wire ----

// What the progress of a download said, against what the module had received by then.
struct DownloadLog {
    SimHarness *sim = nullptr;
    int calls = 0;
    int lastDone = 0;
    long long largestLead = 0;  // bytes the host counted as sent that the module did not have
};

void KRT_API RecordDownload(DeviceHandle *, int done, int, void *context) {
    auto *log = static_cast<DownloadLog *>(context);
    ++log->calls;
    log->lastDone = done;
    // Every eighth packet is enough to see a writer that runs ahead (under wine each look at
    // the module's record is a round trip to krt-sim).
    if (log->calls % 8 != 0) return;
    // The command frame, then a frame of 11 bytes around each data packet of 128.
    const long long sent = 12 + done / 128 * (128 + 11);
    const auto received = static_cast<long long>(log->sim->RawReceived().size());
    log->largestLead = std::max(log->largestLead, sent - received);
}

// A module that takes bytes at its line's rate: the host writes no faster than the line, so
// progress counts bytes that reached the module, within the frame on the wire and one queued
// behind it, and no write waits on a terminal buffer the host filled far ahead.
TEST_F(Observe, PacedDownloadAt57600KeepsToTheLine) {
    Start(true, 6);
    sim_->ClearRecords();
    DownloadLog log;
    log.sim = sim_.get();
    ASSERT_EQ(KRTSetHandleProgressCallback(handle_, RecordDownload, &log), 0);
    Bytes image(kPixels);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / 256);
    EXPECT_EQ(KRTDownImage(handle_, kAddress, image.data(), kPixels), 0);
    EXPECT_EQ(log.lastDone, kPixels / 2);
    EXPECT_EQ(log.calls, kPixels / 2 / 128);
    // Two frames and what the module's reading of the terminal may lag behind the line.
    EXPECT_LE(log.largestLead, 3 * (128 + 11));
    // The library returns once the last frame is queued (about 50 ms of line here); a second
    // is plenty for the module to take it.
    const std::size_t total = 12u + 288u * (128u + 11u);
    const Clock::time_point sent = Clock::now();
    while (sim_->RawReceived().size() < total && MsSince(sent) < 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(sim_->RawReceived().size(), total);
}

}  // namespace
}  // namespace krt::test
