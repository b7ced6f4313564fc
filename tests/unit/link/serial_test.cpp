// SPDX-License-Identifier: MIT
// The serial link's send and receive on the recording fake: size limits, failed writes,
// the header window, time-outs on a virtual clock (including its wrap) and over-long frames.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "fake_module.h"
#include "link/links.h"
#include "platform/fake/fake_platform.h"
#include "protocol/packet.h"

namespace krt::link {
namespace {

using Bytes = std::vector<std::uint8_t>;

class SerialOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        handle_ = protocol::NewDeviceHandle(DEVICE_COM, 32);
        handle_->hDevice = reinterpret_cast<platform::OsHandle>(0x100);
        fake_.portTimeouts = {0, 100, 0, 0, 100};  // as the open leaves them
    }
    void TearDown() override { protocol::CloseDevice(handle_); }

    void Feed(const Bytes &bytes) {
        fake_.input.insert(fake_.input.end(), bytes.begin(), bytes.end());
    }

    // A body with a payload of `payloadLength` bytes.
    static Bytes Body(int payloadLength) {
        Bytes body(static_cast<std::size_t>(payloadLength) + 5, 0x11);
        const Bytes payload(static_cast<std::size_t>(payloadLength), 0x11);
        protocol::BuildPacketBody(body.data(), protocol::PID_DATA, payloadLength, payload.data());
        return body;
    }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    DeviceHandle *handle_ = nullptr;
    std::uint8_t body_[protocol::kBufferSize] = {};
};

TEST_F(SerialOnFake, SendLimits) {
    struct Case {
        int payloadLength;
        int result;
        std::size_t written;
    };
    const Case cases[] = {
        {339, 1, 350},  // the largest frame that goes out
        {340, 0, 0},    // body of 345: wraps, but its frame of 351 is refused
        {341, 0, 0},    // body of 346
        {342, 0, 0},    // body of 347: WrapFrame refuses it
        {346, 0, 0},    // body of 351: beyond the sender's 350
    };
    for (const Case &c : cases) {
        fake_.output.clear();
        const Bytes body = Body(c.payloadLength);
        EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, body.data()), c.result) << c.payloadLength;
        EXPECT_EQ(fake_.output.size(), c.written) << c.payloadLength;
    }
    EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, nullptr), 0);
}

TEST_F(SerialOnFake, SendPurgesInputFirstAndStopsAtTheFirstFailedWrite) {
    Feed({0x01, 0x02});  // stale bytes of an earlier reply
    fake_.writesBeforeFailure = 5;
    const Bytes body = Body(4);
    EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, body.data()), 0);
    EXPECT_EQ(fake_.output.size(), 5u);  // the bytes before the failure have gone out
    EXPECT_TRUE(fake_.input.empty());
    EXPECT_EQ(fake_.calls.front(), "SerialPurge 0x0c");
}

TEST_F(SerialOnFake, AWriteThatTakesNoByteFailsTheSend) {
    // The output queue is stuck: the call returns after its time-out with nothing written.
    fake_.writesBeforeZeroWrites = 3;
    const Bytes body = Body(4);
    EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, body.data()), 0);
    EXPECT_EQ(fake_.output.size(), 3u);
    EXPECT_EQ(ComWriteByte(handle_->hDevice, 0x55), 0);
}

TEST_F(SerialOnFake, ADeadLineEndsTheReceiveAtOnce) {
    // Dead before anything came, in the header, and in the rest of the frame.
    for (int before : {0, 4, 12}) {
        fake_.input.clear();
        Feed(test::AckFrame(0, Bytes(8, 0x11)));
        fake_.readsBeforeDeadLine = before;
        const std::uint32_t start = fake_.now;
        EXPECT_EQ(ComReceive(handle_, body_, 160000), 0) << before;
        EXPECT_EQ(fake_.now, start) << before;  // no read time-out was waited out
        EXPECT_EQ(fake_.CountCalls("SerialReadByte failed"), 1) << before;
        fake_.calls.clear();
    }
    std::uint8_t byte = 0x77;
    EXPECT_EQ(ReadOneByte(handle_->hDevice, &byte), ReadOutcome::kLineGone);
    EXPECT_EQ(byte, 0);
}

TEST_F(SerialOnFake, ErrorsThatCannotBeClearedEndTheReceiveAtOnce) {
    Feed({0x00, 0x01});
    const std::uint32_t start = fake_.now;
    fake_.clearErrorsFails = true;
    EXPECT_EQ(ComReceive(handle_, body_, 160000), 0);
    EXPECT_EQ(fake_.now, start);
    std::uint8_t byte = 0;
    EXPECT_EQ(ReadOneByte(handle_->hDevice, &byte), ReadOutcome::kLineGone);
}

TEST_F(SerialOnFake, SendFailsWhenThePortErrorStateCannotBeCleared) {
    fake_.clearErrorsFails = true;
    const Bytes body = Body(1);
    EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, body.data()), 0);
    EXPECT_TRUE(fake_.output.empty());
    EXPECT_EQ(ComReceive(handle_, body_, 1000), 0);
}

TEST_F(SerialOnFake, ReceiveSkipsNoiseAndLocksOnTheHeader) {
    Feed({0x00, 0x55, 0xEF, 0xEF, 0x00});
    Feed(test::AckFrame(0x09, {0xAB}));
    ASSERT_EQ(ComReceive(handle_, body_, 1000), 1);
    EXPECT_EQ(Bytes(body_, body_ + 5), (Bytes{0x07, 0x00, 0x04, 0x09, 0xAB}));
}

// Receives that fail: what the line held, the wait asked for, how long the receive took on
// the virtual clock and what it left on the line for the next send's purge.
struct FailedReceive {
    const char *what;
    std::uint32_t startMs;  // the clock at the start (its wrap is a case of its own)
    Bytes input;
    std::uint32_t waitMs;
    std::uint32_t leastWaitedMs;  // the receive took longer than this
    std::uint32_t mostWaitedMs;   // and at most this long
    std::deque<std::uint8_t> left;
    bool clearsErrorsLast = false;  // its last call clears the port's error state
};

Bytes StalledAck() {
    Bytes reply = test::AckFrame(0);
    reply.resize(10);
    return reply;
}

Bytes WrongChecksumAck() {
    Bytes reply = test::AckFrame(0);
    reply.back() ^= 0x01;
    return reply;
}

constexpr std::uint32_t kNoBound = 0xFFFFFFFF;

TEST_F(SerialOnFake, FailedReceives) {
    const FailedReceive cases[] = {
        // Overrun by at most one byte's read time-out.
        {"no header", 1000, {0xEF, 0x00, 0x01}, 1000, 1000, 1100, {}, true},
        {"the clock wraps", 0xFFFFFF00u, {}, 1000, 1000, 1100, {}},
        {"a stall after the header", 1000, StalledAck(), 1000, 1000, kNoBound, {}},
        {"a length field of zero",
         1000,
         {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x07},
         500,
         0,
         kNoBound,
         {}},
        {"a wrong checksum", 1000, WrongChecksumAck(), 1000, 0, kNoBound, {}},
        // 9 + 0x0155 = 350: the largest accepted; 9 + 0x0156 = 351: refused at once, with no
        // read time-out passed.
        {"an over-long frame",
         1000,
         {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x56, 0xAA, 0xBB},
         160000,
         0,
         0,
         {0xAA, 0xBB}},
    };
    for (const FailedReceive &c : cases) {
        SCOPED_TRACE(c.what);
        fake_.input.clear();
        fake_.calls.clear();
        fake_.now = c.startMs;
        Feed(c.input);
        EXPECT_EQ(ComReceive(handle_, body_, c.waitMs), 0);
        const std::uint32_t waited = fake_.now - c.startMs;
        if (c.leastWaitedMs > 0) {
            EXPECT_GT(waited, c.leastWaitedMs);
        }
        EXPECT_LE(waited, c.mostWaitedMs);
        EXPECT_EQ(fake_.input, c.left);
        if (c.clearsErrorsLast) {
            EXPECT_EQ(fake_.calls.back(), "SerialClearErrors");
        }
    }
}

// The next send purges what a refused frame left on the line.
TEST_F(SerialOnFake, TheNextSendPurgesWhatAnOverLongFrameLeft) {
    Feed({0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x56, 0xAA, 0xBB});
    EXPECT_EQ(ComReceive(handle_, body_, 160000), 0);
    const Bytes body = Body(1);
    EXPECT_EQ(ComSend(handle_, 0xFFFFFFFF, body.data()), 1);
    EXPECT_TRUE(fake_.input.empty());
}

TEST_F(SerialOnFake, LargestFrameIsReceived) {
    Bytes frame{0xEF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x55};  // 9 + 341 = 350
    unsigned sum = 0x02 + 0x01 + 0x55;
    for (int i = 0; i < 339; ++i) {
        frame.push_back(static_cast<std::uint8_t>(i));
        sum += static_cast<std::uint8_t>(i);
    }
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    frame.push_back(static_cast<std::uint8_t>(sum));
    Feed(frame);
    EXPECT_EQ(ComReceive(handle_, body_, 1000), 1);
    EXPECT_EQ(body_[341], static_cast<std::uint8_t>(338));
}

TEST_F(SerialOnFake, ByteRoutinesRefuseNullArguments) {
    std::uint8_t byte = 0x77;
    EXPECT_EQ(ReadOneByte(nullptr, &byte), ReadOutcome::kLineGone);
    EXPECT_EQ(ReadOneByte(handle_->hDevice, nullptr), ReadOutcome::kLineGone);
    EXPECT_EQ(ComWriteByte(nullptr, 0x01), 0);
    EXPECT_EQ(ComReceive(handle_, nullptr, 1000), 0);
    Feed({0x42});
    EXPECT_EQ(ReadOneByte(handle_->hDevice, &byte), ReadOutcome::kByte);
    EXPECT_EQ(byte, 0x42);
    EXPECT_EQ(ReadOneByte(handle_->hDevice, &byte), ReadOutcome::kNothing);
    EXPECT_EQ(byte, 0);  // cleared before the read
}

}  // namespace
}  // namespace krt::link
