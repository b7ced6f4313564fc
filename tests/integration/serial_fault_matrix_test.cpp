// SPDX-License-Identifier: MIT
// Every way a serial reply can go wrong, against the simulated module over a real serial line:
// each fault must end the command in its result within the command's wait, spend next to no
// processor time while it waits, and leave the library able to open the module afresh.
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

#include "krt.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

using Clock = std::chrono::steady_clock;
using sim::Fault;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
// The password check waits 1000 ms for its reply; a receive may overrun its wait by one port
// read time-out (100 ms), since the wait is tested after each read attempt. A row must end
// within that plus 10 %.
inline constexpr long long kVerifyWaitMs = 1000;
inline constexpr long long kLongestMs = (kVerifyWaitMs + 100) * 110 / 100;
// A wait that runs out must have lasted the wait itself (less a tick of clock rounding).
inline constexpr long long kWaitedOutMs = kVerifyWaitMs - 20;
// Processor time a waiting command may use, as a share of the time it waits. The library
// blocks in the kernel between reads; the bound leaves room for a loaded machine.
inline constexpr double kMostCpuShare = 0.03;
// Rows shorter than this are not judged on their processor time: a few milliseconds of
// set-up would dominate the share.
inline constexpr long long kCpuJudgedFromMs = 250;

// The resolution of the thread's processor time: Windows counts it in scheduler ticks (10 to
// 16 ms, wine's 10 ms), Linux to the microsecond. A row may show one tick more than it used.
// Under wine each read also costs a round trip to the wine server, charged to the thread at
// tick resolution, so on a loaded machine a single row can show a few ticks: there only all
// the waits together are judged, against the per-row bound.
#ifdef _WIN32
inline constexpr long long kCpuTickMicros = 16000;
inline constexpr bool kJudgeEachRow = false;
inline constexpr double kMostCpuShareOfAll = kMostCpuShare;
#else
inline constexpr long long kCpuTickMicros = 0;
inline constexpr bool kJudgeEachRow = true;
inline constexpr double kMostCpuShareOfAll = kMostCpuShare / 3;
#endif

// Processor time of the calling thread, user and system, in microseconds.
long long ThreadCpuMicros() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    if (GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user) == FALSE) return 0;
    const auto ticks = [](const FILETIME &t) {
        return (static_cast<long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    return (ticks(kernel) + ticks(user)) / 10;  // 100 ns units
#else
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    const auto micros = [](const timeval &t) {
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
#endif
}

Fault Make(Fault::Kind kind, std::uint32_t delayMs = 0, int count = 0) {
    Fault fault;
    fault.kind = kind;
    fault.delayMs = delayMs;
    fault.count = count;
    return fault;
}

Fault WrongPid(std::uint8_t pid) {
    Fault fault = Make(Fault::Kind::WrongPid);
    fault.pid = pid;
    return fault;
}

Fault Stray(std::vector<std::uint8_t> bytes) {
    Fault fault = Make(Fault::Kind::StrayBytes);
    fault.bytes = std::move(bytes);
    return fault;
}

int VerifyRightPassword(DeviceHandle *handle) {
    unsigned char password[4] = {0, 0, 0, 0};
    return KRTVfyPwd(handle, kAddress, password);
}

int VerifyWrongPassword(DeviceHandle *handle) {
    unsigned char password[4] = {1, 2, 3, 4};
    return KRTVfyPwd(handle, kAddress, password);
}

struct Row {
    const char *name;
    std::optional<Fault> fault;  // for the next reply
    int finger;                  // what lies on the sensor
    std::function<int(DeviceHandle *)> call;
    int result;
    long long minMs;  // the shortest and longest the command may take
    long long maxMs;
    bool lineGone;  // the module is gone afterwards and must be started again
};

class SerialFaultMatrix : public ::testing::Test {
protected:
    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
    }

    void StartSim() {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
        sim_.reset();
        sim_ = SimHarness::Start();
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
    }

    int Open() { return KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0); }

    std::unique_ptr<SimHarness> sim_;
    DeviceHandle *handle_ = nullptr;
};

TEST_F(SerialFaultMatrix, EachFaultEndsInItsResultWithinTheWait) {
    using Kind = Fault::Kind;
    const Row rows[] = {
        {"no fault", std::nullopt, 1, VerifyRightPassword, 0, 0, kLongestMs, false},
        {"silence", Make(Kind::Silence), 1, VerifyRightPassword, -2, kWaitedOutMs, kLongestMs,
         false},
        {"stray bytes before the reply", Stray({0x00, 0x55, 0xEF, 0xEF, 0x00}), 1,
         VerifyRightPassword, 0, 0, kLongestMs, false},
        {"bad checksum", Make(Kind::BadChecksum), 1, VerifyRightPassword, -2, 0, kLongestMs, false},
        {"stall inside the header", Make(Kind::Stall, 0, 5), 1, VerifyRightPassword, -2,
         kWaitedOutMs, kLongestMs, false},
        {"stall after the header", Make(Kind::Stall, 0, 10), 1, VerifyRightPassword, -2,
         kWaitedOutMs, kLongestMs, false},
        {"wrong packet identifier", WrongPid(0x02), 1, VerifyRightPassword, -3, 0, kLongestMs,
         false},
        {"over-long length field", Make(Kind::OverLong), 1, VerifyRightPassword, -2, 0, kLongestMs,
         false},
        {"late, within the wait", Make(Kind::Late, 500), 1, VerifyRightPassword, 0, 480, kLongestMs,
         false},
        {"late, after the wait", Make(Kind::Late, 1500), 1, VerifyRightPassword, -2, kWaitedOutMs,
         kLongestMs, false},
        // The line hangs up 300 ms into the wait: the receive ends then, not at the wait's end.
        {"line vanishes mid-wait", Make(Kind::Vanish, 300), 1, VerifyRightPassword, -2, 280, 700,
         true},
        {"module refuses the password", std::nullopt, 1, VerifyWrongPassword, 0x13, 0, kLongestMs,
         false},
        // A capture waits up to 160 s; the module's answer ends it at once.
        {"module finds no finger", std::nullopt, 0,
         [](DeviceHandle *h) { return KRTGetImage(h, kAddress); }, 2, 0, kLongestMs, false},
    };
    StartSim();
    long long waitedMs = 0;
    long long waitCpuMicros = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Open(), 0);
        sim_->SetFinger(row.finger);
        if (row.fault) sim_->InjectFault(*row.fault);

        const long long cpuBefore = ThreadCpuMicros();
        const auto start = Clock::now();
        const int result = row.call(handle_);
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        const long long cpuMicros = ThreadCpuMicros() - cpuBefore;

        EXPECT_EQ(result, row.result);
        EXPECT_GE(ms, row.minMs);
        EXPECT_LE(ms, row.maxMs);
        const double share = ms > 0 ? static_cast<double>(cpuMicros) / (ms * 1000.0) : 0.0;
        std::printf("  %-32s result %4d  %5lld ms  cpu %6lld us  %.3f %%\n", row.name, result, ms,
                    cpuMicros, share * 100.0);
        if (ms >= kCpuJudgedFromMs) {
            const long long used = cpuMicros > kCpuTickMicros ? cpuMicros - kCpuTickMicros : 0;
            if (kJudgeEachRow) {
                EXPECT_LT(static_cast<double>(used) / (ms * 1000.0), kMostCpuShare);
            }
            waitedMs += ms;
            waitCpuMicros += cpuMicros;
        }

        if (row.lineGone) {
            // The next command on the dead line fails to send, at once.
            const auto again = Clock::now();
            EXPECT_EQ(VerifyRightPassword(handle_), -1);
            EXPECT_LT(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - again).count(),
                200);
        }

        // Whatever happened, a fresh open of the module works and so does its next command.
        ASSERT_EQ(KRTCloseDeviceEx(handle_), 0);
        handle_ = nullptr;
        if (row.lineGone) StartSim();
        sim_->SetFinger(1);
        ASSERT_EQ(Open(), 0);
        EXPECT_EQ(VerifyRightPassword(handle_), 0);
        ASSERT_EQ(KRTCloseDeviceEx(handle_), 0);
        handle_ = nullptr;
    }
    // All the waits together, where the clock's resolution no longer matters.
    const double share = static_cast<double>(waitCpuMicros) / (waitedMs * 1000.0);
    std::printf("  all waits: %lld ms, cpu %lld us, %.3f %%\n", waitedMs, waitCpuMicros,
                share * 100.0);
    EXPECT_LT(share, kMostCpuShareOfAll);
}

}  // namespace
}  // namespace krt::test
