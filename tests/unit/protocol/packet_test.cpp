// SPDX-License-Identifier: MIT
#include "protocol/packet.h"

#include <gtest/gtest.h>

#include <vector>

namespace krt::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the packet layer in both directions. BuildPacketBody lays out identifier, big-endian
// length field and payload; WrapFrame puts the header and address before that body and the
// checksum behind it. UnwrapFrameChecked and UnwrapFrame take a frame apart again, and ParseAck
// turns the body they deliver into a result. Lengths tie the steps together: the length field
// counts payload plus two checksum bytes, a body is three bytes longer than its field, and a frame
// is six bytes longer than its body.
Bytes Wrap(std::uint32_t address, const Bytes &body) {
    // The filler keeps bytes that WrapFrame left unwritten from passing as zeros in a comparison.
    Bytes frame(kMaxWrappedFrame, 0xCC);
    int length = -1;
    // The size comes from the body's own length field, so callers must pass the two checksum
    // places as well: 01 00 03 means 3 + 3 = 6 bytes. A refusal gives an empty vector, which
    // matches no expected frame.
    if (WrapFrame(address, body.data(), BodyLength(body.data()), frame.data(), &length) == 0)
        return {};
    frame.resize(static_cast<std::size_t>(length));
    return frame;
}

TEST(PacketWorkedFrame, CaptureCommandAndItsAcknowledgement) {
    std::uint8_t body[kBufferSize] = {};
    const std::uint8_t code = 0x01;
    // 6 = 3 bytes of identifier and length, 1 of payload, and 2 kept free for the checksum that
    // WrapFrame fills in.
    EXPECT_EQ(BuildPacketBody(body, PID_COMMAND, 1, &code), 6);
    EXPECT_EQ(Bytes(body, body + 4), (Bytes{0x01, 0x00, 0x03, 0x01}));
    EXPECT_EQ(BodyLength(body), 6);
    EXPECT_EQ(LengthField(body), 3);

    // The sum runs from the identifier to the end of the payload: 0x01 + 0x00 + 0x03 + 0x01 =
    // 0x05.
    EXPECT_EQ(Wrap(0xFFFFFFFF, Bytes(body, body + 6)),
              (Bytes{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));

    const Bytes ack{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    // Both routines share one signature, so the same expectations run over each of them.
    for (auto unwrap : {UnwrapFrameChecked, UnwrapFrame}) {
        std::uint8_t in[kBufferSize] = {};
        int length = -1;
        ASSERT_EQ(unwrap(ack.data(), static_cast<int>(ack.size()), in, &length), 1);
        // Unwrapping reports 4, not 6: the two checksum bytes are left out, unlike in the length
        // that BuildPacketBody returns.
        EXPECT_EQ(length, 4);
        EXPECT_EQ(Bytes(in, in + 4), (Bytes{0x07, 0x00, 0x03, 0x00}));
        EXPECT_EQ(ParseAck(PID_ACK, in), 0);
    }
    // The confirmation code 0x02 raises the sum from 0x0A to 0x0C; ParseAck hands a non-zero code
    // back unchanged.
    const Bytes noFinger{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x02, 0x00, 0x0C};
    std::uint8_t in[kBufferSize] = {};
    int length = 0;
    ASSERT_EQ(UnwrapFrameChecked(noFinger.data(), 12, in, &length), 1);
    EXPECT_EQ(ParseAck(PID_ACK, in), 2);
}

// One call and its result. nullPayload replaces the pointer alone, so payloadLength still reaches
// the routine; an expected value of 0 means refusal.
struct BuildCase {
    const char *name;
    int pid;
    int payloadLength;
    bool nullPayload;
    int expected;
};

TEST(BuildPacketBody, LimitsAndRefusals) {
    // An accepted length is payload plus 5, so 350 gives 355. This limit is wider than WrapFrame's
    // 346-byte body, which leaves room for 341 bytes of payload.
    const BuildCase cases[] = {
        {"largest payload", PID_COMMAND, 350, false, 355},
        {"payload too long", PID_COMMAND, 351, false, 0},
        {"negative length", PID_COMMAND, -1, false, 0},
        {"acknowledgements are never sent", PID_ACK, 1, false, 0},
        {"unknown identifier", 3, 1, false, 0},
        {"data packet", PID_DATA, 32, false, 37},
        {"end packet", PID_END, 0, false, 5},
        {"empty payload", PID_COMMAND, 0, false, 5},
        {"null payload", PID_COMMAND, 4, true, 0},
        {"null payload, empty", PID_COMMAND, 0, true, 0},
    };
    // Longer than the longest length tried, 351, so the source stays readable whichever way the
    // limit check goes.
    const Bytes payload(400, 0x5A);
    for (const BuildCase &c : cases) {
        std::uint8_t body[400];
        std::fill(std::begin(body), std::end(body), 0xEE);
        EXPECT_EQ(
            BuildPacketBody(body, c.pid, c.payloadLength, c.nullPayload ? nullptr : payload.data()),
            c.expected)
            << c.name;
    }
    EXPECT_EQ(BuildPacketBody(nullptr, PID_COMMAND, 1, payload.data()), 0);
}

// Pins down the order inside BuildPacketBody: the identifier is checked before anything is
// written, the payload pointer only after the header is in place. Callers must therefore go by the
// return value, not by the buffer.
TEST(BuildPacketBody, RefusalWritesNothingButNullPayloadWritesTheHeader) {
    std::uint8_t body[8];
    std::fill(std::begin(body), std::end(body), 0xEE);
    const std::uint8_t payload[1] = {9};
    EXPECT_EQ(BuildPacketBody(body, PID_ACK, 1, payload), 0);
    EXPECT_EQ(Bytes(body, body + 4), (Bytes{0xEE, 0xEE, 0xEE, 0xEE}));

    EXPECT_EQ(BuildPacketBody(body, PID_COMMAND, 0, nullptr), 0);
    // The length field is 0 + 2 = 2, and the marker in the fourth byte shows that writing stopped
    // after the header.
    EXPECT_EQ(Bytes(body, body + 4), (Bytes{0x01, 0x00, 0x02, 0xEE}));

    EXPECT_EQ(BuildPacketBody(body, PID_COMMAND, 0, payload), 5);
    EXPECT_EQ(Bytes(body, body + 3), (Bytes{0x01, 0x00, 0x02}));
}

TEST(LengthRoutines, NullBodies) {
    EXPECT_EQ(BodyLength(nullptr), 0);
    EXPECT_EQ(LengthField(nullptr), 0);
    // The field is high byte first: 0x01 * 256 + 0x02 = 258, and the body length adds 3 to make
    // 261. The array ends after the field, so neither routine may read further.
    const std::uint8_t body[3] = {0x02, 0x01, 0x02};
    EXPECT_EQ(LengthField(body), 258);
    EXPECT_EQ(BodyLength(body), 261);
}

TEST(WrapFrame, LimitIs346AndRefusalClearsTheLength) {
    Bytes body(400, 0);
    Bytes frame(400, 0);
    int length = -1;
    EXPECT_EQ(WrapFrame(1, body.data(), 346, frame.data(), &length), 1);
    EXPECT_EQ(length, 352);
    // Set to -1 again before the refused call, so that the 0 afterwards can only come from
    // WrapFrame itself.
    length = -1;
    EXPECT_EQ(WrapFrame(1, body.data(), 347, frame.data(), &length), 0);
    EXPECT_EQ(length, 0);
    length = -1;
    EXPECT_EQ(WrapFrame(1, nullptr, 6, frame.data(), &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(WrapFrame(1, body.data(), 6, nullptr, &length), 0);
    EXPECT_EQ(WrapFrame(1, body.data(), 6, frame.data(), nullptr), 0);
}

TEST(WrapFrame, AddressIsBigEndianAndOutsideTheChecksum) {
    // The checksum is 0x05, the same as for this body under address 0xFFFFFFFF.
    const Bytes frame = Wrap(0x12345678, Bytes{0x01, 0x00, 0x03, 0x01, 0, 0});
    EXPECT_EQ(frame,
              (Bytes{0xEF, 0x01, 0x12, 0x34, 0x56, 0x78, 0x01, 0x00, 0x03, 0x01, 0x00, 0x05}));
}

TEST(Checksum, IsTheSumModulo65536) {
    // 0x02 + 0x01 + 0x03 + 256 * 0xFF + 0xFD = 65539 = 0x10003.
    Bytes body{0x02, 0x01, 0x03};
    // The length field 0x0103 is 259, which leaves 257 bytes of payload: these 256 and the 0xFD.
    body.insert(body.end(), 256, 0xFF);
    body.push_back(0xFD);
    body.insert(body.end(), 2, 0);
    Bytes frame(400, 0);
    int length = 0;
    ASSERT_EQ(WrapFrame(0, body.data(), BodyLength(body.data()), frame.data(), &length), 1);
    ASSERT_EQ(length, 268);
    // 65539 - 65536 = 3, stored high byte first in the last two of the 262 + 6 = 268 bytes.
    EXPECT_EQ(frame[266], 0x00);
    EXPECT_EQ(frame[267], 0x03);
    std::uint8_t in[kBufferSize];
    int bodyLength = 0;
    EXPECT_EQ(UnwrapFrameChecked(frame.data(), length, in, &bodyLength), 1);
    EXPECT_EQ(bodyLength, 260);
}

// Two results for each frame, because only UnwrapFrameChecked compares the checksum; both still
// refuse a bad header or length.
struct UnwrapCase {
    const char *name;
    Bytes frame;
    int checked;    // UnwrapFrameChecked's result
    int unchecked;  // UnwrapFrame's result
};

TEST(Unwrap, HeadersChecksumsAndLengths) {
    const Bytes good{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    Bytes wrongSum = good;
    wrongSum.back() = 0x0B;
    Bytes otherAddress = good;
    // The checksum does not cover the address, so 0x0A stays right after this change.
    otherAddress[2] = 0x00;
    otherAddress[5] = 0x42;
    Bytes header2 = good;
    header2[1] = 0x02;
    Bytes swapped = good;
    swapped[0] = 0x01;
    swapped[1] = 0xEF;
    Bytes claimsMore = good;
    // A length field of 4 needs 6 + 3 + 4 = 13 bytes and 12 are given. UnwrapFrame refuses it too,
    // so the length is checked apart from the sum.
    claimsMore[8] = 0x04;  // one byte more than was read
    const UnwrapCase cases[] = {
        {"good", good, 1, 1},
        {"wrong checksum", wrongSum, 0, 1},
        {"any address", otherAddress, 1, 1},
        {"EF 02", header2, 0, 0},
        {"01 EF", swapped, 0, 0},
        {"length field beyond the bytes read", claimsMore, 0, 0},
    };
    for (const UnwrapCase &c : cases) {
        std::uint8_t in[kBufferSize] = {};
        int length = -1;
        EXPECT_EQ(UnwrapFrameChecked(c.frame.data(), static_cast<int>(c.frame.size()), in, &length),
                  c.checked)
            << c.name;
        if (c.checked == 0) {
            EXPECT_EQ(length, 0) << c.name;
        }
        // Reset so that the second routine has to clear the length on its own.
        length = -1;
        EXPECT_EQ(UnwrapFrame(c.frame.data(), static_cast<int>(c.frame.size()), in, &length),
                  c.unchecked)
            << c.name;
        if (c.unchecked == 0) {
            EXPECT_EQ(length, 0) << c.name;
        }
    }
}

TEST(Unwrap, FrameOf351BytesIsRefusedUnread) {
    Bytes frame(351, 0);
    // With a correct header in place, the header cannot be the reason for the refusal.
    frame[0] = 0xEF;
    frame[1] = 0x01;
    std::uint8_t in[400];
    std::fill(std::begin(in), std::end(in), 0xEE);
    int length = -1;
    EXPECT_EQ(UnwrapFrameChecked(frame.data(), 351, in, &length), 0);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(in[0], 0xEE);
    EXPECT_EQ(UnwrapFrameChecked(frame.data(), -1, in, &length), 0);
}

TEST(Unwrap, NullPointers) {
    const Bytes good{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};
    std::uint8_t in[kBufferSize];
    int length = 0;
    for (auto unwrap : {UnwrapFrameChecked, UnwrapFrame}) {
        EXPECT_EQ(unwrap(nullptr, 12, in, &length), 0);
        EXPECT_EQ(unwrap(good.data(), 12, nullptr, &length), 0);
        EXPECT_EQ(unwrap(good.data(), 12, in, nullptr), 0);
    }
}

// result is the confirmation code, 0 to 255, or -3 for a body that does not fit; the negative
// value cannot collide with a code.
struct AckCase {
    const char *name;
    int expectedPid;
    Bytes body;
    int result;
};

TEST(ParseAck, Cases) {
    // The fourth byte is read as a code only when an acknowledgement is expected, so 0x55 in a
    // data or end packet still gives 0. 0x107 is cut to 0x07 and handled as an acknowledgement,
    // which returns its code 9.
    const AckCase cases[] = {
        {"success", PID_ACK, {0x07, 0x00, 0x03, 0x00}, 0},
        {"no finger", PID_ACK, {0x07, 0x00, 0x03, 0x02}, 2},
        {"code 0xF0", PID_ACK, {0x07, 0x00, 0x03, 0xF0}, 240},
        {"data packet where an ack was expected", PID_ACK, {0x02, 0x00, 0x03, 0x00}, -3},
        {"data packet expected", PID_DATA, {0x02, 0x00, 0x03, 0x55}, 0},
        {"end packet expected", PID_END, {0x08, 0x00, 0x03, 0x55}, 0},
        {"only the low byte is compared", 0x107, {0x07, 0x00, 0x03, 0x09}, 9},
        // The length field leaves no room for a code: the zero behind it is not success.
        {"ack without a confirmation code", PID_ACK, {0x07, 0x00, 0x02, 0x00}, -3},
        {"ack with length field 0", PID_ACK, {0x07, 0x00, 0x00, 0x00}, -3},
        {"data packet of checksum only", PID_DATA, {0x02, 0x00, 0x02, 0x00}, 0},
    };
    for (const AckCase &c : cases) {
        EXPECT_EQ(ParseAck(c.expectedPid, c.body.data()), c.result) << c.name;
    }
    EXPECT_EQ(ParseAck(PID_ACK, nullptr), -3);
}

}  // namespace
}  // namespace krt::protocol
