// SPDX-License-Identifier: MIT
// Two threads, each driving its own module over its own pseudo-terminal: one module knows
// only the base instruction codes, the other only the codes shifted by 0x30. Opening either
// (the shifted one always fails its first attempt) must never change the codes the other
// thread's handle sends; and each thread's handle reports its transfers' progress to its own
// callback, set while the other thread transfers. Built also with ThreadSanitizer by
// scripts/test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "krt.h"
#include "pty_server.h"

namespace krt::test {
namespace {

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kBasePort = 6;
inline constexpr int kShiftedPort = 7;

sim::ModuleOptions Module(sim::CodeSet codeSet) {
    sim::ModuleOptions options;
    options.codeSet = codeSet;
    return options;
}

// Opens the module on `comPort`, checks its password once more and closes; the result of
// the first step that failed, else 0. (The check waits 1 s for a reply that a wrong code
// would never get.)
int Session(int comPort) {
    DeviceHandle *handle = nullptr;
    int result = KRTOpenDeviceEx(&handle, DEVICE_COM, comPort, 12, 0, 0);
    unsigned char password[4] = {0, 0, 0, 0};
    if (result == 0) result = KRTVfyPwd(handle, kAddress, password);
    if (handle != nullptr) KRTCloseDeviceEx(handle);
    return result;
}

TEST(ParallelOpens, EachHandleKeepsItsOwnCodes) {
    sim::PtyServer base(Module(sim::CodeSet::Base));
    sim::PtyServer shifted(Module(sim::CodeSet::Plus30));
    ASSERT_TRUE(base.Start());
    ASSERT_TRUE(shifted.Start());
    ASSERT_EQ(KRTSetComPortName(kBasePort, base.SlavePath().c_str()), 0);
    ASSERT_EQ(KRTSetComPortName(kShiftedPort, shifted.SlavePath().c_str()), 0);

    std::atomic<bool> shiftedDone{false};
    int shiftedFailures = 0;
    int baseFailures = 0;
    int baseSessions = 0;
    std::thread shiftedThread([&] {
        for (int i = 0; i < 3; ++i)
            if (Session(kShiftedPort) != 0) ++shiftedFailures;
        shiftedDone = true;
    });
    // Base sessions all the while the shifted module is being opened, bounded in number.
    while (!shiftedDone && baseSessions < 2000) {
        if (Session(kBasePort) != 0) ++baseFailures;
        ++baseSessions;
    }
    shiftedThread.join();
    EXPECT_EQ(shiftedFailures, 0);
    EXPECT_EQ(baseFailures, 0) << "of " << baseSessions;
    EXPECT_GT(baseSessions, 0);

    KRTSetComPortName(kBasePort, nullptr);
    KRTSetComPortName(kShiftedPort, nullptr);
}

// What one handle's progress callback saw.
struct HandleProgress {
    DeviceHandle *handle = nullptr;
    int calls = 0;
    int strangers = 0;  // calls that named another handle
    int lastDone = 0;
};

void KRT_API CountHandleProgress(DeviceHandle *handle, int done, int, void *context) {
    auto *seen = static_cast<HandleProgress *>(context);
    ++seen->calls;
    if (handle != seen->handle) ++seen->strangers;
    seen->lastDone = done;
}

std::atomic<int> g_processWideCalls{0};

void KRT_API CountProcessWide(int, int, void *) {
    ++g_processWideCalls;
}

TEST(ParallelOpens, EachHandleReportsProgressToItsOwnCallback) {
    sim::PtyServer first(Module(sim::CodeSet::Base));
    sim::PtyServer second(Module(sim::CodeSet::Base));
    ASSERT_TRUE(first.Start());
    ASSERT_TRUE(second.Start());
    ASSERT_EQ(KRTSetComPortName(kBasePort, first.SlavePath().c_str()), 0);
    ASSERT_EQ(KRTSetComPortName(kShiftedPort, second.SlavePath().c_str()), 0);
    // Set before the threads start, as process-wide values are; no handle may reach it.
    KRTSetProgressCallback(CountProcessWide, nullptr);

    constexpr int kPages = 5;
    const auto session = [](int comPort, HandleProgress *seen, int *failures) {
        DeviceHandle *handle = nullptr;
        if (KRTOpenDeviceEx(&handle, DEVICE_COM, comPort, 12, 2, 0) != 0) {
            ++*failures;
            if (handle != nullptr) KRTCloseDeviceEx(handle);
            return;
        }
        seen->handle = handle;
        for (int i = 0; i < kPages; ++i) {
            // Set anew for every transfer, while the other thread's transfer runs.
            if (KRTSetHandleProgressCallback(handle, CountHandleProgress, seen) != 0) ++*failures;
            unsigned char page[512];
            if (KRTReadInfPage(handle, kAddress, page) != 0) ++*failures;
        }
        KRTCloseDeviceEx(handle);
    };
    HandleProgress seenFirst, seenSecond;
    int failuresFirst = 0, failuresSecond = 0;
    std::thread other(session, kShiftedPort, &seenSecond, &failuresSecond);
    session(kBasePort, &seenFirst, &failuresFirst);
    other.join();
    KRTSetProgressCallback(nullptr, nullptr);

    for (const HandleProgress *seen : {&seenFirst, &seenSecond}) {
        EXPECT_EQ(seen->calls, kPages * 4);  // 512 bytes in packets of 128
        EXPECT_EQ(seen->strangers, 0);
        EXPECT_EQ(seen->lastDone, 512);
    }
    EXPECT_EQ(failuresFirst, 0);
    EXPECT_EQ(failuresSecond, 0);
    EXPECT_EQ(g_processWideCalls.load(), 0);

    KRTSetComPortName(kBasePort, nullptr);
    KRTSetComPortName(kShiftedPort, nullptr);
}

}  // namespace
}  // namespace krt::test
