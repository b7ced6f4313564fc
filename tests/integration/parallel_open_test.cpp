// SPDX-License-Identifier: MIT
// Two threads, each driving its own module over its own pseudo-terminal: one module knows
// only the base instruction codes, the other only the codes shifted by 0x30. Opening either
// (the shifted one always fails its first attempt) must never change the codes the other
// thread's handle sends. Built also with ThreadSanitizer by scripts/test.sh.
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

}  // namespace
}  // namespace krt::test
