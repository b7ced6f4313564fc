// SPDX-License-Identifier: MIT
// The simulator's frame reader as a host can upset it: partial frames that are never
// finished, length fields no host frame has, and floods that must not grow its records.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "frame_codec.h"
#include "module.h"

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// The command frame of GetImage (EF 01 FF FF FF FF 01 00 03 01 00 05).
const Bytes kGetImage = EncodeFrame(0xFFFFFFFF, 0x01, {0x01});

// Feeds `bytes` one millisecond apart from `at` on; the frames they complete, in order.
std::vector<Frame> FeedAll(FrameReader &reader, const Bytes &bytes,
                           FrameReader::Clock::time_point &at) {
    std::vector<Frame> frames;
    for (const std::uint8_t b : bytes) {
        at += 1ms;
        if (auto frame = reader.Feed(b, at)) frames.push_back(*frame);
    }
    return frames;
}

Bytes Concat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SimFrameReader, APartialFrameIsDroppedAfterAGapAndTheNextFrameIsHeard) {
    FrameReader reader;
    auto at = FrameReader::Clock::time_point{} + 1h;
    // A frame that announces 0x100 bytes and stops after its header.
    const Bytes partial{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x01, 0x00, 0x13};
    EXPECT_TRUE(FeedAll(reader, partial, at).empty());

    // Within the gap the next frame's bytes still count as the partial frame's body.
    FrameReader patient;
    auto soon = at;
    FeedAll(patient, partial, soon);
    soon += kFrameGap - 10ms;
    EXPECT_TRUE(FeedAll(patient, kGetImage, soon).empty());
    EXPECT_EQ(patient.droppedPartials(), 0);

    at += kFrameGap + 10ms;
    const std::vector<Frame> frames = FeedAll(reader, kGetImage, at);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, Bytes{0x01});
    EXPECT_EQ(reader.droppedPartials(), 1);
}

TEST(SimFrameReader, ImpossibleLengthFieldsAreRefusedAtOnce) {
    struct Case {
        const char *name;
        std::uint8_t high, low;
        bool refused;
    };
    const Case cases[] = {
        {"0: no checksum", 0x00, 0x00, true},
        {"1: half a checksum", 0x00, 0x01, true},
        {"342: one byte beyond the largest frame", 0x01, 0x56, true},
        {"0xFFFF", 0xFF, 0xFF, true},
        {"341: the largest frame", 0x01, 0x55, false},
    };
    for (const Case &c : cases) {
        FrameReader reader;
        auto at = FrameReader::Clock::time_point{};
        const Bytes header{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, c.high, c.low};
        // Right behind the header, with no gap: a refused header must not swallow it.
        const std::vector<Frame> frames = FeedAll(reader, Concat(header, kGetImage), at);
        EXPECT_EQ(reader.refusedLengths(), c.refused ? 1 : 0) << c.name;
        EXPECT_EQ(frames.size(), c.refused ? 1u : 0u) << c.name;
    }
}

TEST(SimFrameReader, AFrameInsideARefusedHeaderIsFound) {
    // EF 01 EF 01 ...: the first header's "address" starts the real frame.
    FrameReader reader;
    auto at = FrameReader::Clock::time_point{};
    const Bytes real = EncodeFrame(0x12345678, 0x01, {0x1D});
    Bytes stream{0xEF, 0x01};
    stream.insert(stream.end(), real.begin(), real.end());  // length field: 0x12 0x34
    const std::vector<Frame> frames = FeedAll(reader, stream, at);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].address, 0x12345678u);
    EXPECT_EQ(frames[0].payload, Bytes{0x1D});
}

TEST(SimFrameReader, TheLargestHostFrameIsRead) {
    FrameReader reader;
    auto at = FrameReader::Clock::time_point{};
    const Bytes payload(kMaxLengthField - 2, 0x5A);
    const std::vector<Frame> frames = FeedAll(reader, EncodeFrame(1, 0x02, payload), at);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, payload);
}

TEST(SimRecords, TheFrameRecordKeepsTheLatestFrames) {
    Module module;
    Frame frame;
    frame.pid = 0x01;
    const int total = static_cast<int>(kFrameRecordLimit) * 3 + 17;
    for (int i = 0; i < total; ++i) {
        frame.payload = {0x1D, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        module.Handle(frame);
        ASSERT_LE(module.received().size(), kFrameRecordLimit);
    }
    const auto &record = module.received();
    EXPECT_GE(record.size(), kFrameRecordLimit * 3 / 4);
    EXPECT_EQ(record.back().payload, frame.payload);
    // Oldest first, with no gap.
    const int first = total - static_cast<int>(record.size());
    EXPECT_EQ(record.front().payload[1] * 256 + record.front().payload[2], first & 0xFFFF);
}

}  // namespace
}  // namespace krt::sim
