// SPDX-License-Identifier: MIT
// Module configuration and system commands on the recording fake: bodies on the wire under
// both instruction-code sets, the packet size the handle follows, the register sequence of
// KRTSetBLS, the null-buffer refusals, the random-data copy, the LED and sound pattern and the
// two-step burn.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "command_fixture.h"
#include "krt.h"
#include "protocol/device_handle.h"

namespace krt::test {
namespace {

// Each test queues the scripted replies first, then calls a command on the fixture's handle and
// judges it by the return value, the frames recorded and what is left in the handle or the
// caller's buffer. Frames and platform calls pile up for the length of a test, so the tables that
// count frames take a mark before each call. Results follow one scheme in the exchanges: 0 for
// success, the module's own code when it refuses, -1 when the write fails, -2 for no reply and -3
// for a reply of the wrong kind or too short.
class Configuration : public CommandTest {};

// Four different bytes, so a swapped or repeated byte would show in the expected body.
const unsigned char kPassword[4] = {0x0A, 0x0B, 0x0C, 0x0D};

// The length field 0x24 is 36: one byte of code, one of page, 32 of data and two of checksum. The
// checksum counts in the length but is not in the body, because Sent() cuts it off.
Bytes NotepadBody(std::uint8_t code, std::uint8_t page) {
    Bytes body{0x01, 0x00, 0x24, code, page};
    // These values must match the ones BodiesOnTheWire puts in its note buffer, 0xA0 to 0xBF.
    for (int i = 0; i < 32; ++i) body.push_back(static_cast<std::uint8_t>(0xA0 + i));
    return body;
}

// The offset is added to the instruction code, so 0x0E under 0x30 goes out as 0x3E, while clear
// flag keeps 0x36 under both sets. Arguments wider than their one-byte field lose the upper bits:
// baud 0x106 is sent as 0x06.
TEST_F(Configuration, BodiesOnTheWire) {
    // The write cases send this buffer and the read cases copy the reply into it. The writes must
    // stay ahead of the reads in the table, since after a read it holds the zeros of the scripted
    // answer and no longer what NotepadBody expects.
    unsigned char note[32];
    for (int i = 0; i < 32; ++i) note[i] = static_cast<unsigned char>(0xA0 + i);
    unsigned char out[KRT_RANDOM_DATA_MAX] = {};
    // A case with several bodies needs one answer for each, which ExpectBodies queues from the
    // length of the list. Burn sends two codes 0x30 apart, and the offset moves both: 0x1A and
    // 0x4A become 0x4A and 0x7A.
    const WireCase cases[] = {
        {"baud",
         [](DeviceHandle *h) { return KRTSetBaud(h, kAddress, 12); },
         0,
         {{0x01, 0x00, 0x05, 0x0E, 0x04, 0x0C}}},
        {"baud +30, low byte",
         [](DeviceHandle *h) { return KRTSetBaud(h, kAddress, 0x106); },
         0x30,
         {{0x01, 0x00, 0x05, 0x3E, 0x04, 0x06}}},
        {"security level",
         [](DeviceHandle *h) { return KRTSetSecurLevel(h, kAddress, 5); },
         0,
         {{0x01, 0x00, 0x05, 0x0E, 0x05, 0x05}}},
        {"packet size",
         [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 2); },
         0,
         {{0x01, 0x00, 0x05, 0x0E, 0x06, 0x02}}},
        {"baud, level and size",
         [](DeviceHandle *h) { return KRTSetBLS(h, kAddress, 6, 3, 1); },
         0,
         {{0x01, 0x00, 0x05, 0x0E, 0x04, 0x06},
          {0x01, 0x00, 0x05, 0x0E, 0x05, 0x03},
          {0x01, 0x00, 0x05, 0x0E, 0x06, 0x01}}},
        {"password",
         [](DeviceHandle *h) { return KRTSetPwd(h, kAddress, kPassword); },
         0,
         {{0x01, 0x00, 0x07, 0x12, 0x0A, 0x0B, 0x0C, 0x0D}}},
        {"password +30",
         [](DeviceHandle *h) { return KRTSetPwd(h, kAddress, kPassword); },
         0x30,
         {{0x01, 0x00, 0x07, 0x42, 0x0A, 0x0B, 0x0C, 0x0D}}},
        {"write notepad",
         [&](DeviceHandle *h) { return KRTWriteInfo(h, kAddress, 3, note); },
         0,
         {NotepadBody(0x18, 0x03)}},
        {"write notepad +30, low byte",
         [&](DeviceHandle *h) { return KRTWriteInfo(h, kAddress, 0x10F, note); },
         0x30,
         {NotepadBody(0x48, 0x0F)}},
        {"read notepad",
         [&](DeviceHandle *h) { return KRTReadInfo(h, kAddress, 3, note); },
         0,
         {{0x01, 0x00, 0x04, 0x19, 0x03}}},
        {"read notepad +30",
         [&](DeviceHandle *h) { return KRTReadInfo(h, kAddress, 3, note); },
         0x30,
         {{0x01, 0x00, 0x04, 0x49, 0x03}}},
        {"random",
         [&](DeviceHandle *h) { return KRTGetRandomData(h, kAddress, out); },
         0,
         {{0x01, 0x00, 0x03, 0x14}}},
        {"random +30",
         [&](DeviceHandle *h) { return KRTGetRandomData(h, kAddress, out); },
         0x30,
         {{0x01, 0x00, 0x03, 0x44}}},
        {"user defined",
         [](DeviceHandle *h) { return KRTDoUserDefine(h, kAddress, 4, 1); },
         0,
         {{0x01, 0x00, 0x05, 0x1E, 0x04, 0x01}}},
        {"user defined +30, low bytes",
         [](DeviceHandle *h) { return KRTDoUserDefine(h, kAddress, 0x205, 0x1FF); },
         0x30,
         {{0x01, 0x00, 0x05, 0x4E, 0x05, 0xFF}}},
        {"burn",
         [](DeviceHandle *h) { return KRTBurnCode(h, kAddress, 0x155, 1, 0); },
         0,
         {{0x01, 0x00, 0x04, 0x1A, 0x55}, {0x01, 0x00, 0x04, 0x4A, 0x55}}},
        {"burn +30",
         [](DeviceHandle *h) { return KRTBurnCode(h, kAddress, 7, -1, 99); },
         0x30,
         {{0x01, 0x00, 0x04, 0x4A, 0x07}, {0x01, 0x00, 0x04, 0x7A, 0x07}}},
        {"clear flag",
         [](DeviceHandle *h) { return KRTClearT7nFLAG(h, kAddress); },
         0,
         {{0x01, 0x00, 0x03, 0x36}}},
        {"clear flag +30: still 0x36",
         [](DeviceHandle *h) { return KRTClearT7nFLAG(h, kAddress); },
         0x30,
         {{0x01, 0x00, 0x03, 0x36}}},
        {"sleep",
         [](DeviceHandle *h) { return KRTSleep(h, kAddress); },
         0,
         {{0x01, 0x00, 0x03, 0x33}}},
        {"sleep +30",
         [](DeviceHandle *h) { return KRTSleep(h, kAddress); },
         0x30,
         {{0x01, 0x00, 0x03, 0x63}}},
    };
    // The read notepad cases need the full 32 bytes, as a success with less data returns -3 and
    // not the 0 that ExpectBodies demands. Commands that expect no data still succeed with the
    // extra bytes.
    ExpectBodies(cases, Bytes(32, 0));
}

// A silent module makes each command run into its timeout, which is then read off the fake
// platform's clock. Clear flag and sleep wait twenty times as long as the register and
// user-defined commands.
TEST_F(Configuration, WaitsOfTheSystemCommands) {
    struct Case {
        const char *name;
        Call call;
        std::uint32_t waitMs;
    };
    const Case cases[] = {
        {"clear flag", [](DeviceHandle *h) { return KRTClearT7nFLAG(h, kAddress); }, 160000},
        {"sleep", [](DeviceHandle *h) { return KRTSleep(h, kAddress); }, 160000},
        {"register", [](DeviceHandle *h) { return KRTSetSecurLevel(h, kAddress, 1); }, 8000},
        {"user defined", [](DeviceHandle *h) { return KRTDoUserDefine(h, kAddress, 1, 1); }, 8000},
    };
    for (const Case &c : cases) {
        Silence();
        // The clock runs on from case to case, so each wait is taken as a difference from this
        // point.
        const std::uint32_t start = fake_.now;
        EXPECT_EQ(c.call(handle_), -2) << c.name;
        EXPECT_GE(fake_.now - start, c.waitMs) << c.name;
        // The upper bound leaves 250 ms for the command's own steps around the wait: an 8000 ms
        // wait may measure from 8000 to 8249.
        EXPECT_LT(fake_.now - start, c.waitMs + 250) << c.name;
    }
}

// An accepted code sets the handle to 32 shifted left by the code, so 0, 2 and 3 give 32, 128 and
// 256. Code 4 would give 512 and code 27 would give 2 to the power 32, which is zero in 32 bits;
// both leave the handle as it was even though the module accepted them.
TEST_F(Configuration, HandleFollowsOnlyAnAcceptedPacketSize) {
    struct Case {
        const char *name;
        Call call;
        Bytes reply;  // empty: silence
        int result;
        int packetSize;
    };
    const Case cases[] = {
        {"code 2 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 2); },
         AckFrame(0), 0, 128},
        {"code 0 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 0); },
         AckFrame(0), 0, 32},
        {"code 3 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 3); },
         AckFrame(0), 0, 256},
        {"refused", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 1); },
         AckFrame(0x1B), 0x1B, 64},
        {"no reply", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 1); }, {}, -2, 64},
        {"not an acknowledgement", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 1); },
         PacketFrame(0x02, {0x00}), -3, 64},
        // Packets of these sizes fit in no frame, or wrap to none at all.
        {"code 4 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 4); },
         AckFrame(0), 0, 64},
        {"code 27 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 27); },
         AckFrame(0), 0, 64},
        {"code -1 accepted", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, -1); },
         AckFrame(0), 0, 64},
        // The module acts on the byte sent: 256 goes out as 0, 259 as 3.
        {"256 sent as code 0", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 256); },
         AckFrame(0), 0, 32},
        {"259 sent as code 3", [](DeviceHandle *h) { return KRTSetPacketSize(h, kAddress, 259); },
         AckFrame(0), 0, 256},
        {"baud never changes it", [](DeviceHandle *h) { return KRTSetBaud(h, kAddress, 2); },
         AckFrame(0), 0, 64},
        {"level never changes it", [](DeviceHandle *h) { return KRTSetSecurLevel(h, kAddress, 2); },
         AckFrame(0), 0, 64},
    };
    for (const Case &c : cases) {
        // Accepted cases change the handle, so each case starts again from 64, a size that none of
        // the codes 0, 2 and 3 produces.
        protocol::SetHandlePacketSize(handle_, 64);
        // An empty frame goes into the same queue that Silence() uses, so the table can mix
        // replies and silence.
        AnswerFrame(c.reply);
        EXPECT_EQ(c.call(handle_), c.result) << c.name;
        EXPECT_EQ(protocol::GetPacketSize(handle_), c.packetSize) << c.name;
    }
}

// The three registers are written in the order baud, level, size, and a failure ends the sequence
// with its own result. As the size comes last, the handle moves from 32 to 256 only when all three
// are accepted.
TEST_F(Configuration, SetBLSStopsAtTheFirstFailure) {
    struct Case {
        const char *name;
        std::vector<Bytes> replies;
        int result;
        std::size_t frames;
        int packetSize;
    };
    // Each case lists exactly as many replies as the frames it expects, so none is left in the
    // queue to answer the next case by mistake. When the third is refused, all three frames have
    // gone out and the size is still 32.
    const Case cases[] = {
        {"all accepted", {AckFrame(0), AckFrame(0), AckFrame(0)}, 0, 3, 256},
        {"first unanswered", {{}}, -2, 1, 32},
        {"second refused", {AckFrame(0), AckFrame(0x1B)}, 0x1B, 2, 32},
        {"third refused", {AckFrame(0), AckFrame(0), AckFrame(0x1A)}, 0x1A, 3, 32},
        {"first not an acknowledgement", {PacketFrame(0x02, {0x00})}, -3, 1, 32},
    };
    for (const Case &c : cases) {
        protocol::SetHandlePacketSize(handle_, 32);
        const std::size_t before = module_.frames().size();
        for (const Bytes &reply : c.replies) AnswerFrame(reply);
        EXPECT_EQ(KRTSetBLS(handle_, kAddress, 12, 5, 3), c.result) << c.name;
        EXPECT_EQ(module_.frames().size() - before, c.frames) << c.name;
        EXPECT_EQ(protocol::GetPacketSize(handle_), c.packetSize) << c.name;
    }
}

// The password command reports a null buffer as KRT_ERR_PARAMETER, the other three as -1. Callers
// that compare exact codes depend on this difference.
TEST_F(Configuration, NullBuffersAreRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(KRTSetPwd(handle_, kAddress, nullptr), KRT_ERR_PARAMETER);
    EXPECT_EQ(KRTReadInfo(handle_, kAddress, 0, nullptr), -1);
    EXPECT_EQ(KRTWriteInfo(handle_, kAddress, 0, nullptr), -1);
    EXPECT_EQ(KRTGetRandomData(handle_, kAddress, nullptr), -1);
    EXPECT_TRUE(module_.frames().empty());
}

// The caller's buffer changes only when the reply is an acknowledgement, its code is 0 and it
// carries at least 32 data bytes. A refused read leaves it alone even if the reply holds a full
// page.
TEST_F(Configuration, NotepadPageIsCopiedOnlyOnSuccess) {
    Bytes page(32);
    for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(0x30 + i);
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        bool copied;
    };
    // The packet with identifier 0x08 has a zero first byte and 32 more, just like a good answer,
    // so only the identifier check can turn it down. Four data bytes after a success code give -3,
    // not a partial page.
    const Case cases[] = {
        {"success", AckFrame(0, page), 0, true},
        {"longer reply: 32 bytes only", AckFrame(0, Fill(page, 100, 0x77)), 0, true},
        {"bad page", AckFrame(0x1C, page), 0x1C, false},
        {"success too short for a page", AckFrame(0, Bytes(4, 0x01)), -3, false},
        {"not an acknowledgement", PacketFrame(0x08, Fill({0x00}, 32, 0x01)), -3, false},
        {"no reply", {}, -2, false},
    };
    for (const Case &c : cases) {
        AnswerFrame(c.reply);
        // The buffer is eight bytes longer than a page and filled with 0xEE, so a copy that runs
        // past 32 bytes would show in the tail.
        Bytes data(40, 0xEE);
        EXPECT_EQ(KRTReadInfo(handle_, kAddress, 1, data.data()), c.result) << c.name;
        EXPECT_EQ(data, c.copied ? Fill(page, 8, 0xEE) : Bytes(40, 0xEE)) << c.name;
    }
}

// The number of bytes copied comes from the reply's length field: 7 less one code byte and two
// checksum bytes leaves 4. The call does not return that number, so a caller must supply room for
// KRT_RANDOM_DATA_MAX bytes.
TEST_F(Configuration, RandomDataCopiesWhatTheReplyCarriesUpToTheLimit) {
    Bytes many(60);
    // The values run from 1 to 60, so none equals the 0xEE that marks untouched bytes.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint8_t>(i + 1);
    // An acknowledgement whose length field is 2: no room even for a confirmation code.
    const Bytes empty{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x02, 0x00, 0x09};
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        std::size_t copied;
    };
    const Case cases[] = {
        {"four bytes (length field 7)", AckFrame(0, Bytes(many.begin(), many.begin() + 4)), 0, 4},
        {"no data", AckFrame(0), 0, 0},
        {"length field below 3: no confirmation code", empty, -3, 0},
        {"more than an acknowledgement can carry", AckFrame(0, many), 0,
         static_cast<std::size_t>(KRT_RANDOM_DATA_MAX)},
        {"module error", AckFrame(0x01, Bytes(many.begin(), many.begin() + 4)), 1, 0},
        {"not an acknowledgement", PacketFrame(0x02, Fill({0x00}, 4, 0x01)), -3, 0},
        {"no reply", {}, -2, 0},
    };
    for (const Case &c : cases) {
        AnswerFrame(c.reply);
        Bytes random(64, 0xEE);
        EXPECT_EQ(KRTGetRandomData(handle_, kAddress, random.data()), c.result) << c.name;
        // The expected buffer is the copied part of the data followed by the marker up to 64
        // bytes, which checks both the content and where the copy stopped.
        Bytes expected(many.begin(), many.begin() + static_cast<std::ptrdiff_t>(c.copied));
        expected.resize(64, 0xEE);
        EXPECT_EQ(random, expected) << c.name;
    }
}

TEST_F(Configuration, PasswordIsSentInArrayOrderAndLeftAlone) {
    unsigned char password[4] = {0x01, 0x02, 0x03, 0x04};
    Answer(0);
    EXPECT_EQ(KRTSetPwd(handle_, kAddress, password), 0);
    EXPECT_EQ(Bytes(password, password + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
    // The second call shows that a refusal code from the module, here 0x18, reaches the caller
    // unchanged.
    Answer(0x18);
    EXPECT_EQ(KRTSetPwd(handle_, kAddress, password), 0x18);
}

// The sends and pauses of a pattern, in order: "(sub, value)" for each exchange and "sleep 50"
// for each pause.
class LedSound : public Configuration {
protected:
    // Pairs the platform's call log with the recorded frames by taking the next frame at each
    // purge. It covers everything since the test began, so a test should run just one pattern
    // before calling it. It knows only the code without an offset; under 0x30 a send would appear
    // as "code 78".
    std::vector<std::string> Sequence() const {
        std::vector<std::string> out;
        std::size_t frame = 0;
        const std::vector<Bytes> sent = Sent();
        for (const std::string &call : fake_.calls) {
            // Each send begins by purging the port.
            if (call == "SerialPurge 0x0c" && frame < sent.size()) {
                const Bytes &b = sent[frame++];
                out.push_back(b[3] == 0x1E
                                  ? "(" + std::to_string(b[4]) + ", " + std::to_string(b[5]) + ")"
                                  : "code " + std::to_string(b[3]));
            } else if (call.rfind("Sleep", 0) == 0) {
                out.push_back(call);
            }
        }
        return out;
    }
};

// A step count of zero or below succeeds at once, without a send or a pause, whatever the patterns
// hold.
TEST_F(LedSound, NoStepsSendNothing) {
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0xFF, 0xFF, 0xFF, 0x80, 0), 0);
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0xFF, 0xFF, 0xFF, 0x80, -3), 0);
    EXPECT_TRUE(module_.frames().empty());
    EXPECT_EQ(fake_.CountCalls("Sleep"), 0);
}

// Each step tests one mask bit in the three patterns, sends three commands and pauses; the mask
// then moves right, here from 0x80 to 0x40. A set bit gives sub 4 the value 0 and sub 5 the value
// 1, and a clear bit gives the reverse. The second pattern is clear in both steps, so sub 3 gets 1
// twice.
TEST_F(LedSound, TwoStepsFromBitSeven) {
    for (int i = 0; i < 6; ++i) Answer(0);
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0x80, 0x00, 0x80, 0x80, 2), 0);
    EXPECT_EQ(Sequence(), (std::vector<std::string>{"(4, 0)", "(3, 1)", "(5, 1)", "Sleep 50",
                                                    "(4, 1)", "(3, 1)", "(5, 0)", "Sleep 50"}));
}

TEST_F(LedSound, LowBytesOnlyAndAnEmptyMaskSendsOneOneZero) {
    // Three steps of three sends take nine answers.
    for (int i = 0; i < 9; ++i) Answer(0);
    // Bits above 7 of the patterns and of the mask are not looked at.
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0x101, 0x200, 0x301, 0x102, 3), 0);
    EXPECT_EQ(Sequence(),
              (std::vector<std::string>{"(4, 1)", "(3, 1)", "(5, 0)", "Sleep 50",     // mask 0x02
                                        "(4, 0)", "(3, 1)", "(5, 1)", "Sleep 50",     // mask 0x01
                                        "(4, 1)", "(3, 1)", "(5, 0)", "Sleep 50"}));  // mask 0
}

TEST_F(LedSound, FailedStepsNeitherStopThePatternNorChangeTheResult) {
    SetOffset(0x30);
    Answer(0x01);
    Silence();
    // After a step that got no answer, or not an acknowledgement, the next step first
    // brings the line in step (a template count, 0x1D + 0x30).
    AnswerFrame(ProbeAnswer());
    AnswerFrame(PacketFrame(0x02, {0x00}));
    AnswerFrame(ProbeAnswer());
    for (int i = 0; i < 3; ++i) Answer(0);
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0xFF, 0xFF, 0xFF, 0x03, 2), 0);
    EXPECT_EQ(SentCodes(), (Bytes{0x4E, 0x4E, 0x4D, 0x4E, 0x4D, 0x4E, 0x4E, 0x4E}));
    EXPECT_EQ(fake_.CountCalls("Sleep 50"), 2);

    fake_.writesBeforeFailure = 0;
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0xFF, 0xFF, 0xFF, 0x03, 2), 0);
    EXPECT_EQ(fake_.CountCalls("Sleep 50"), 4);
}

TEST_F(Configuration, BurnTakesItsResultFromTheSecondAnswer) {
    struct Case {
        const char *name;
        std::vector<Bytes> replies;
        int result;
        std::size_t frames;
    };
    const Case cases[] = {
        {"240 is success", {AckFrame(0), AckFrame(240)}, 0, 2},
        {"0 is success", {AckFrame(0), AckFrame(0)}, 0, 2},
        {"242 is passed on", {AckFrame(0), AckFrame(242)}, 242, 2},
        {"first answer is not looked at", {AckFrame(0x19), AckFrame(240)}, 0, 2},
        {"nor is a first reply that is no acknowledgement (the probe after it is answered)",
         {PacketFrame(0x02, {0x00}), CommandTest::ProbeAnswer(), AckFrame(0)},
         0,
         3},
        {"first unanswered", {{}}, -2, 1},
        {"second unanswered", {AckFrame(0), {}}, -2, 2},
        {"second not an acknowledgement", {AckFrame(0), PacketFrame(0x02, {0x00})}, -3, 2},
    };
    for (const Case &c : cases) {
        const std::size_t before = module_.frames().size();
        for (const Bytes &reply : c.replies) AnswerFrame(reply);
        EXPECT_EQ(KRTBurnCode(handle_, kAddress, 1, 1, 0), c.result) << c.name;
        EXPECT_EQ(module_.frames().size() - before, c.frames) << c.name;
    }
}

// A zero flag gives -2, the same value as a missing reply, so the empty frame list is what tells
// the two apart. With the flag set and writes failing the result is -1.
TEST_F(Configuration, BurnWithFlagZeroSendsNothing) {
    EXPECT_EQ(KRTBurnCode(handle_, kAddress, 1, 0, 0), -2);
    EXPECT_TRUE(module_.frames().empty());
    fake_.writesBeforeFailure = 0;
    EXPECT_EQ(KRTBurnCode(handle_, kAddress, 1, 1, 0), -1);
}

}  // namespace
}  // namespace krt::test
