// SPDX-License-Identifier: MIT
// The estimate that keeps a serial writer at the speed of the wire: how long a frame waits
// before it may go to the system, from the bytes written so far and what the system reports.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/line_pacer.h"

namespace krt::platform {
namespace {

// 115200 baud, 11 bits a character (8N2): 95.486 us a byte, a 139-byte frame 13272 us.
constexpr std::uint32_t kBaud = 115200;
constexpr std::uint32_t kFrame = 139;
constexpr std::uint64_t kFrameUs = 13272;

TEST(LinePacer, AFrameWaitsUntilAtMostOneFrameIsAheadOfIt) {
    struct Case {
        const char *what;
        int framesWritten;       // back to back at t = 0
        std::uint64_t nowUs;     // when the next frame is to go
        std::uint32_t reported;  // what the system says it holds
        std::uint64_t waitUs;
    };
    const Case cases[] = {
        {"nothing written", 0, 0, 0, 0},
        {"one frame on the wire", 1, 0, 0, 0},
        {"two frames queued", 2, 0, 0, kFrameUs},
        {"two frames, one of them sent", 2, kFrameUs, 0, 0},
        {"the system holds more than the estimate", 1, 0, 3 * kFrame, 2 * kFrameUs + 2},
    };
    for (const Case &c : cases) {
        LinePacer pacer;
        pacer.SetRate(kBaud, 11);
        for (int i = 0; i < c.framesWritten; ++i) pacer.Wrote(0, kFrame);
        EXPECT_NEAR(static_cast<double>(pacer.WaitBefore(c.nowUs, kFrame, c.reported)),
                    static_cast<double>(c.waitUs), 3.0)
            << c.what;
    }
}

// When the line will be idle: what a pause of idle line waits for before it begins.
TEST(LinePacer, UnsentTimeIsTheLaterOfTheEstimateAndTheSystemsCount) {
    struct Case {
        const char *what;
        int framesWritten;       // back to back at t = 0
        std::uint64_t nowUs;     // when it is asked
        std::uint32_t reported;  // what the system says it holds
        std::uint64_t unsentUs;
    };
    const Case cases[] = {
        {"nothing written", 0, 0, 0, 0},
        {"a frame just written", 1, 0, 0, kFrameUs},
        {"half of it gone", 1, kFrameUs / 2, 0, kFrameUs - kFrameUs / 2},
        {"all of it gone", 1, kFrameUs + 1, 0, 0},
        {"two frames, the system holds more", 2, 0, 3 * kFrame, 3 * kFrameUs + 3},
        {"the system holds less than the estimate", 2, 0, kFrame, 2 * kFrameUs},
    };
    for (const Case &c : cases) {
        LinePacer pacer;
        pacer.SetRate(kBaud, 11);
        for (int i = 0; i < c.framesWritten; ++i) pacer.Wrote(0, kFrame);
        EXPECT_NEAR(static_cast<double>(pacer.UnsentUs(c.nowUs, c.reported)),
                    static_cast<double>(c.unsentUs), 3.0)
            << c.what;
    }
    LinePacer off;  // no rate: nothing is ever on its way
    off.Wrote(0, kFrame);
    EXPECT_EQ(off.UnsentUs(0, kFrame), 0u);
    LinePacer answered;
    answered.SetRate(kBaud, 11);
    answered.Wrote(0, kFrame);
    answered.Forget();
    EXPECT_EQ(answered.UnsentUs(0, 0), 0u);
}

TEST(LinePacer, OffForgottenOrGivenALead) {
    LinePacer off;
    off.Wrote(0, 10 * kFrame);
    EXPECT_EQ(off.WaitBefore(0, kFrame, 10 * kFrame), 0u);  // no rate: no pacing

    LinePacer answered;
    answered.SetRate(kBaud, 11);
    answered.Wrote(0, 5 * kFrame);
    answered.Forget();  // the peer answered: all of it has left
    EXPECT_EQ(answered.WaitBefore(0, kFrame, 0), 0u);

    LinePacer coarse;
    coarse.SetRate(kBaud, 11);
    coarse.SetMinimumLead(2 * kFrameUs + 2);
    coarse.Wrote(0, 2 * kFrame);
    EXPECT_EQ(coarse.WaitBefore(0, kFrame, 0), 0u);
    coarse.Wrote(0, kFrame);
    EXPECT_NEAR(static_cast<double>(coarse.WaitBefore(0, kFrame, 0)), static_cast<double>(kFrameUs),
                3.0);
}

}  // namespace
}  // namespace krt::platform
