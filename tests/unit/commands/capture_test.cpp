// SPDX-License-Identifier: MIT
// Capture, enrolment and matching on the recording fake: the bodies on the wire under both
// instruction-code sets, the checks that send nothing, the out-parameter rules and the
// result mappings.
#include <gtest/gtest.h>

#include <functional>

#include "command_fixture.h"
#include "krt.h"

namespace krt::test {
namespace {

// Each test prepares what the fake module answers (a code with data, a whole frame, or silence) or
// a fault of the line, calls the library on handle_, and compares the result and the
// out-parameters. Out-parameters start from values the call should not produce, so that a cleared,
// written or untouched one can be told apart. Tests about waiting read the fake's virtual clock,
// and those about refusals read the frames the module received. Faults and clock live in fake_ and
// carry over from call to call within a test, so the order of the steps matters.
class Capture : public CommandTest {};

TEST_F(Capture, BodiesOnTheWire) {
    int score = 0;
    int page = 0;
    // A body is the packet type, a 16-bit length, the instruction code and its arguments. The
    // length is two more than the number of bytes shown after it: a search has six, hence 0x08.
    // Pages and counts go high byte first, so 1000 is 03 E8, while a buffer number is cut to one
    // byte: 300 is 0x12C and leaves 2C.
    const WireCase cases[] = {
        {"get image",
         [](DeviceHandle *h) { return KRTGetImage(h, kAddress); },
         0,
         {{0x01, 0x00, 0x03, 0x01}}},
        {"get image +30",
         [](DeviceHandle *h) { return KRTGetImage(h, kAddress); },
         0x30,
         {{0x01, 0x00, 0x03, 0x31}}},
        {"gen char 1",
         [](DeviceHandle *h) { return KRTGenChar(h, kAddress, 1); },
         0,
         {{0x01, 0x00, 0x04, 0x02, 0x01}}},
        {"gen char 2 +30",
         [](DeviceHandle *h) { return KRTGenChar(h, kAddress, 2); },
         0x30,
         {{0x01, 0x00, 0x04, 0x32, 0x02}}},
        {"gen char 300: low byte",
         [](DeviceHandle *h) { return KRTGenChar(h, kAddress, 300); },
         0,
         {{0x01, 0x00, 0x04, 0x02, 0x2C}}},
        {"match",
         [&](DeviceHandle *h) { return KRTMatch(h, kAddress, &score); },
         0,
         {{0x01, 0x00, 0x03, 0x03}}},
        {"match +30",
         [&](DeviceHandle *h) { return KRTMatch(h, kAddress, &score); },
         0x30,
         {{0x01, 0x00, 0x03, 0x33}}},
        {"search",
         [&](DeviceHandle *h) { return KRTSearch(h, kAddress, 1, 0, 1000, &page, &score); },
         0,
         {{0x01, 0x00, 0x08, 0x04, 0x01, 0x00, 0x00, 0x03, 0xE8}}},
        {"search +30",
         [&](DeviceHandle *h) { return KRTSearch(h, kAddress, 3, 0x102, 7, &page, &score); },
         0x30,
         {{0x01, 0x00, 0x08, 0x34, 0x03, 0x01, 0x02, 0x00, 0x07}}},
        {"search: the largest 16-bit page and count",
         [&](DeviceHandle *h) { return KRTSearch(h, kAddress, 2, 0xFFFF, 0xFFFF, &page, &score); },
         0,
         {{0x01, 0x00, 0x08, 0x04, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}}},
        {"search of no pages is sent",
         [&](DeviceHandle *h) { return KRTSearch(h, kAddress, 1, 5, 0, &page, &score); },
         0,
         {{0x01, 0x00, 0x08, 0x04, 0x01, 0x00, 0x05, 0x00, 0x00}}},
        {"high-speed search",
         [&](DeviceHandle *h) {
             // Arguments and layout equal those of the plain search; only the instruction code
             // differs, 0x1B in place of 0x04.
             return KRTHighSpeedSearch(h, kAddress, 1, 0, 1000, &page, &score);
         },
         0,
         {{0x01, 0x00, 0x08, 0x1B, 0x01, 0x00, 0x00, 0x03, 0xE8}}},
        {"high-speed search +30",
         [&](DeviceHandle *h) {
             // 0x1B plus 0x30 is 0x4B. This is the one case here that tells adding the offset from
             // OR-ing it, which would give 0x3B; for codes 0x01 to 0x05 both give the same byte.
             return KRTHighSpeedSearch(h, kAddress, 1, 0, 1000, &page, &score);
         },
         0x30,
         {{0x01, 0x00, 0x08, 0x4B, 0x01, 0x00, 0x00, 0x03, 0xE8}}},
        {"register",
         [](DeviceHandle *h) { return KRTRegModule(h, kAddress); },
         0,
         {{0x01, 0x00, 0x03, 0x05}}},
        {"register +30",
         [](DeviceHandle *h) { return KRTRegModule(h, kAddress); },
         0x30,
         {{0x01, 0x00, 0x03, 0x35}}},
    };
    ExpectBodies(cases, Bytes{0x00, 0x01, 0x00, 0x50});
}

// waitMs is the least virtual time, in milliseconds, that has to pass before the call gives up.
struct WaitCase {
    const char *name;
    Call call;
    std::uint32_t waitMs;
};

TEST_F(Capture, SilentModuleGivesMinusTwoAfterTheCommandsWait) {
    int score = 0;
    int page = 0;
    const WaitCase cases[] = {
        {"get image", [](DeviceHandle *h) { return KRTGetImage(h, kAddress); }, 160000},
        {"gen char", [](DeviceHandle *h) { return KRTGenChar(h, kAddress, 1); }, 8000},
        {"match", [&](DeviceHandle *h) { return KRTMatch(h, kAddress, &score); }, 8000},
        {"search", [&](DeviceHandle *h) { return KRTSearch(h, kAddress, 1, 0, 10, &page, &score); },
         8000},
        {"high-speed search",
         [&](DeviceHandle *h) { return KRTHighSpeedSearch(h, kAddress, 1, 0, 10, &page, &score); },
         8000},
        {"register", [](DeviceHandle *h) { return KRTRegModule(h, kAddress); }, 8000},
    };
    for (const WaitCase &c : cases) {
        Silence();
        // The clock runs on from case to case, so each wait is measured as a difference.
        const std::uint32_t start = fake_.now;
        EXPECT_EQ(c.call(handle_), -2) << c.name;
        const std::uint32_t waited = fake_.now - start;
        // The virtual clock moves in steps of one byte's read time-out (about 100 ms).
        EXPECT_GE(waited, c.waitMs) << c.name;
        // The upper bound leaves room for about two steps beyond the wait: 8000 ms may end at 8249
        // but no later.
        EXPECT_LT(waited, c.waitMs + 250) << c.name;
    }
}

TEST_F(Capture, FailedSendOrNoModuleGivesMinusOne) {
    // The fault stays set, so the second command fails to send just as the first does.
    fake_.writesBeforeFailure = 0;
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -1);
    EXPECT_EQ(KRTRegModule(handle_, kAddress), -1);
    EXPECT_EQ(KRTGetImage(nullptr, kAddress), -1);
    // All bits set is the value of Win32's INVALID_HANDLE_VALUE, which a caller may pass on after
    // a failed open. It points to nothing, so it has to be recognised by value.
    EXPECT_EQ(KRTGenChar(reinterpret_cast<DeviceHandle *>(~std::uintptr_t{0}), kAddress, 1), -1);
}

TEST_F(Capture, RefusedArgumentsSendNothing) {
    EXPECT_EQ(KRTGenChar(handle_, kAddress, 0), KRT_ERR_PARAMETER);
    EXPECT_EQ(KRTGenChar(handle_, kAddress, -1), KRT_ERR_PARAMETER);

    struct SearchArgs {
        int bufferId, startPage, pageCount;
    };
    // The accepted ranges are buffers 1 to 3 and 0 to 65535 for the start page and the count.
    // 65541 has to be refused before it is narrowed: its low 16 bits are 5, which would quietly
    // search from the wrong page.
    const SearchArgs refused[] = {{0, 0, 1},  {4, 0, 1},     {-1, 0, 1},    {1, -1, 1},
                                  {1, 0, -1}, {1, 65536, 1}, {1, 0, 65536}, {1, 65541, 1}};
    for (auto search : {KRTSearch, KRTHighSpeedSearch}) {
        for (const SearchArgs &a : refused) {
            int page = 55;
            int score = 77;
            EXPECT_EQ(
                search(handle_, kAddress, a.bufferId, a.startPage, a.pageCount, &page, &score),
                KRT_ERR_PARAMETER)
                << a.bufferId << " " << a.startPage << " " << a.pageCount;
            EXPECT_EQ(score, 0);  // cleared before the checks
            EXPECT_EQ(page, 55);
        }
    }
    // Looked at once, after the loops, so it covers the refused KRTGenChar calls as well as both
    // searches.
    EXPECT_TRUE(module_.frames().empty());
}

// page and score are what the out-parameters must hold after the call. The match test shares this
// type and leaves page at 0 without checking it.
struct ScoreCase {
    const char *name;
    Bytes reply;  // the whole reply frame
    int result;
    int page;
    int score;
};

// On success a score under 70 gains 20 and one over 100 becomes 100, so 69 is reported as 89 but
// 70 as 70. The page is taken from the reply whatever its code or packet type, while the score
// stays 0 unless the search succeeded. A success too short to hold both fields turns into -3 with
// the page at 0.
TEST_F(Capture, SearchReportsThePageAndTheAdjustedScore) {
    const ScoreCase cases[] = {
        {"score 0 is raised", AckFrame(0, {0x00, 0x07, 0x00, 0x00}), 0, 7, 20},
        {"score 69 is raised", AckFrame(0, {0x00, 0x07, 0x00, 69}), 0, 7, 89},
        {"score 70 stays", AckFrame(0, {0x00, 0x07, 0x00, 70}), 0, 7, 70},
        {"score 100 stays", AckFrame(0, {0x01, 0x2C, 0x00, 100}), 0, 300, 100},
        {"score 101 is capped", AckFrame(0, {0x00, 0x07, 0x00, 101}), 0, 7, 100},
        {"score 65535 is capped", AckFrame(0, {0xFF, 0xFF, 0xFF, 0xFF}), 0, 65535, 100},
        {"not found: the page, no score", AckFrame(9, {0x00, 0x03, 0x00, 0x50}), 9, 3, 0},
        {"not an acknowledgement", PacketFrame(0x02, {0x00, 0x00, 0x04, 0x00, 0x50}), -3, 4, 0},
        {"success without page and score", AckFrame(0), -3, 0, 0},
    };
    for (auto search : {KRTSearch, KRTHighSpeedSearch}) {
        for (const ScoreCase &c : cases) {
            AnswerFrame(c.reply);
            // No case expects -5, so a match proves that the call wrote both values.
            int page = -5;
            int score = -5;
            EXPECT_EQ(search(handle_, kAddress, 1, 0, 1000, &page, &score), c.result) << c.name;
            EXPECT_EQ(page, c.page) << c.name;
            EXPECT_EQ(score, c.score) << c.name;
        }
    }
}

// The score is cleared before anything is sent, but the page is written only from a reply, so it
// keeps the caller's value here.
TEST_F(Capture, SearchWithoutAReplyLeavesThePageAndAScoreOfZero) {
    Silence();
    int page = 55;
    int score = 77;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 10, &page, &score), -2);
    EXPECT_EQ(page, 55);
    EXPECT_EQ(score, 0);

    fake_.writesBeforeFailure = 0;
    // Set again because the first call left 0, which would hide a missing clear in the other
    // search.
    score = 77;
    EXPECT_EQ(KRTHighSpeedSearch(handle_, kAddress, 1, 0, 10, &page, &score), -1);
    EXPECT_EQ(page, 55);
    EXPECT_EQ(score, 0);
}

TEST_F(Capture, SearchTakesANullPageOrANullScore) {
    Answer(0, {0x00, 0x07, 0x00, 0x50});
    int score = 0;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 10, nullptr, &score), 0);
    // 0x50 is 80, inside the band from 70 to 100 that is passed on unadjusted.
    EXPECT_EQ(score, 80);

    Answer(9, {0x00, 0x08, 0x00, 0x00});
    int page = 0;
    EXPECT_EQ(KRTHighSpeedSearch(handle_, kAddress, 1, 0, 10, &page, nullptr), 9);
    EXPECT_EQ(page, 8);

    Answer(0, {0x00, 0x07, 0x00, 0x50});
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 10, nullptr, nullptr), 0);
    // Three calls, three commands: a null out-parameter is not refused as a bad argument.
    EXPECT_EQ(Sent().size(), 3u);
}

// Unlike a search, a match hands on the module's score unadjusted: 0x012C stays 300 and is not
// capped at 100. It is written even for code 8 or a wrong packet type, and becomes 0 when the
// reply has none.
TEST_F(Capture, MatchReportsTheScoreWheneverAReplyArrived) {
    const ScoreCase cases[] = {
        {"match", AckFrame(0, {0x01, 0x2C}), 0, 0, 300},
        {"no match: the module's score", AckFrame(8, {0x00, 0x11}), 8, 0, 17},
        {"not an acknowledgement", PacketFrame(0x08, {0x00, 0x00, 0x2A}), -3, 0, 42},
        {"success without a score", AckFrame(0), -3, 0, 0},
    };
    for (const ScoreCase &c : cases) {
        AnswerFrame(c.reply);
        int score = -5;
        EXPECT_EQ(KRTMatch(handle_, kAddress, &score), c.result) << c.name;
        EXPECT_EQ(score, c.score) << c.name;
    }
    Answer(8, {0x00, 0x11});
    EXPECT_EQ(KRTMatch(handle_, kAddress, nullptr), 8);

    // Without a reply the score is left alone, where a search would have cleared it; a caller
    // cannot take 0 as the sign of a failed match.
    Silence();
    int score = -5;
    EXPECT_EQ(KRTMatch(handle_, kAddress, &score), -2);
    EXPECT_EQ(score, -5);
    fake_.writesBeforeFailure = 0;
    EXPECT_EQ(KRTMatch(handle_, kAddress, &score), -1);
    EXPECT_EQ(score, -5);
}

// Codes 1 and 10 both come out as 10, and others such as 2 are kept. The packet type is judged
// first: a code 1 in a packet that is no acknowledgement gives -3, not 10.
TEST_F(Capture, RegisterTurnsCodeOneIntoTen) {
    struct Case {
        Bytes reply;
        int result;
    };
    const Case cases[] = {
        {AckFrame(0), 0},
        {AckFrame(1), 10},
        {AckFrame(10), 10},
        {AckFrame(2), 2},
        {PacketFrame(0x02, {0x01}), -3},
    };
    for (const Case &c : cases) {
        AnswerFrame(c.reply);
        // Byte 9 is the confirmation code, after two start bytes, four of address, one of type and
        // two of length. The int makes it print as a number, not as a character.
        EXPECT_EQ(KRTRegModule(handle_, kAddress), c.result) << int{c.reply[9]};
    }
}

TEST_F(Capture, LineFaultsEndTheLongWaitAtOnce) {
    // A lost write is -1 before any reply wait; a line that is gone is -2 without waiting
    // the 160 s a finger may take.
    fake_.writesBeforeZeroWrites = 0;
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -1);
    // Switches the first fault off, so that the next command goes out and only the dead line can
    // end it.
    fake_.writesBeforeZeroWrites = -1;
    EXPECT_LT(fake_.now, 1000u);
    fake_.readsBeforeDeadLine = 0;
    // An answer is ready all the same, so the -2 comes from the dead line and not from a silent
    // module.
    Answer(0);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -2);
    // The clock was not reset in between, so this bound holds for both calls together.
    EXPECT_LT(fake_.now, 1000u);
}

// Capture and feature extraction return the module's code as it is, with no rewriting as in
// registration. That holds only for a proper acknowledgement: a code 0 in a packet of type 0x02 is
// -3, not success.
TEST_F(Capture, ModuleCodesPassThrough) {
    Answer(2);
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 2);
    Answer(7);
    EXPECT_EQ(KRTGenChar(handle_, kAddress, 1), 7);
    AnswerFrame(PacketFrame(0x02, {0x00}));
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -3);
    // An acknowledgement that ends before its confirmation code.
    AnswerFrame(PacketFrame(0x07, {}));
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -3);
}

}  // namespace
}  // namespace krt::test
