// SPDX-License-Identifier: MIT
// The pauses of an image download are idle line: the simulator, pacing bytes at the port's
// rate, measures how long the line from the host stays idle before each packet. After every
// data packet of an image download the module must get the whole pause (8 ms, 20 ms above
// 128-byte packets) with nothing on the line, however fast the line; a template download
// keeps the line busy from packet to packet. A small image geometry keeps the downloads short.
// Runs the simulator's pseudo-terminal server in the test process: Linux only.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "pty_server.h"

namespace krt::test {
namespace {

using std::chrono::duration;
using Ms = duration<double, std::milli>;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kComPort = 9;
// 64 x 40 pixels: 1280 packed bytes, 9 data packets of 128 bytes (4 of 256) and an end packet.
inline constexpr int kWidth = 64;
inline constexpr int kHeight = 40;
// How much of a pause the measurement may miss: the simulator sees the next packet when its
// thread wakes for it, and the host's estimate of the line starts when its write returns.
inline constexpr double kSlackMs = 0.4;

class LinePauses : public ::testing::Test {
protected:
    void SetUp() override {
        sim::ServerOptions options;
        options.pace = true;
        sim_ = std::make_unique<sim::PtyServer>(sim::ModuleOptions{}, options);
        ASSERT_TRUE(sim_->Start());
        ASSERT_EQ(KRTSetComPortName(kComPort, sim_->SlavePath().c_str()), 0);
        KRTGetIMGLen(&width_, &height_);
    }

    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        KRTSetIMGLen(width_, height_);
        KRTSetComPortName(kComPort, nullptr);
    }

    void Open(int multiplier, int packetCode) {
        ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, kComPort, multiplier, packetCode, 0), 0);
    }

    // The idle gaps before the last `count` packets the module received.
    std::vector<double> LastGapsMs(std::size_t count) {
        const std::vector<sim::PtyServer::IdleGap> gaps = sim_->IdleGaps();
        std::vector<double> ms;
        for (std::size_t i = gaps.size() > count ? gaps.size() - count : 0; i < gaps.size(); ++i)
            ms.push_back(Ms(gaps[i].length()).count());
        return ms;
    }

    std::unique_ptr<sim::PtyServer> sim_;
    DeviceHandle *handle_ = nullptr;
    int width_ = 0;
    int height_ = 0;
};

// Waits until the module has taken `count` downloads in all, for at most 5 s.
bool AwaitDownloads(sim::PtyServer &sim, int count) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        int done = 0;
        sim.WithModule([&](sim::Module &m) { done = m.downloads(); });
        if (done >= count) return true;
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct PauseCase {
    int multiplier;  // x 9600 baud
    int packetCode;  // 2: 128 bytes, 3: 256 bytes
    std::size_t dataPackets;
    double pauseMs;
};

TEST_F(LinePauses, EveryDataPacketOfAnImageDownloadIsFollowedByTheWholePauseOfIdleLine) {
    const PauseCase cases[] = {
        {12, 2, 9, 8.0},   // 115200: a packet takes 13 ms on the wire, longer than the pause
        {96, 2, 9, 8.0},   // 921600: 1.7 ms
        {96, 3, 4, 20.0},  // 256-byte packets
    };
    KRTSetIMGLen(kWidth, kHeight);
    const std::vector<unsigned char> image(kWidth * kHeight, 0x5A);
    for (const PauseCase &c : cases) {
        SCOPED_TRACE("baud " + std::to_string(c.multiplier * 9600) + ", packet code " +
                     std::to_string(c.packetCode));
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
        Open(c.multiplier, c.packetCode);
        int downloads = 0;
        sim_->WithModule([&](sim::Module &m) { downloads = m.downloads(); });
        sim_->ClearRecords();
        ASSERT_EQ(KRTDownImage(handle_, kAddress, image.data(), kWidth * kHeight), 0);
        ASSERT_TRUE(AwaitDownloads(*sim_, downloads + 1));
        // The gaps before the packets that follow a data packet: the later data packets and
        // the end packet.
        const std::vector<double> gaps = LastGapsMs(c.dataPackets);
        ASSERT_EQ(gaps.size(), c.dataPackets);
        for (double ms : gaps) EXPECT_GE(ms, c.pauseMs - kSlackMs);
        // The pause is not doubled either: it is the pause, and the wake-ups of two threads.
        const double longest = *std::max_element(gaps.begin(), gaps.end());
        EXPECT_LT(longest, 2 * c.pauseMs);
    }
}

TEST_F(LinePauses, ATemplateDownloadKeepsTheLineBusyFromPacketToPacket) {
    Open(12, 2);
    std::vector<unsigned char> tmpl(512, 0x33);
    sim_->ClearRecords();
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 1, tmpl.data(), 512), 0);
    ASSERT_TRUE(AwaitDownloads(*sim_, 1));
    // The line goes idle before the command and while the acknowledgement comes back; after
    // that the four packets follow each other with the line busy (a gap, if any, is a late
    // wake-up of the host's writer, far from a pause).
    const std::vector<double> gaps = LastGapsMs(sim::kGapRecordLimit);
    for (std::size_t i = 2; i < gaps.size(); ++i) EXPECT_LT(gaps[i], 2.0) << "gap " << i;
}

}  // namespace
}  // namespace krt::test
