// SPDX-License-Identifier: MIT
// The simulator's control line, which the Windows suite depends on: every command answers one
// line, bad input is refused with "error", and store names cannot leave the working directory.
#include <gtest/gtest.h>

#include <string>

#include "control.h"

namespace krt::sim {
namespace {

// Tests the simulator's text input at two levels. ParseFaultText, ParseDecimal and ParseHexBytes
// are called directly, with tables of accepted and refused spellings followed by checks of the
// parsed values. The SimControl fixture then starts a Controller for each test and passes whole
// command lines to Execute. Replies in the command table are compared by their beginning, so text
// after "ok" or "error" does not matter there.
bool StartsWith(const std::string &text, const std::string &prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(SimFaultText, Notation) {
    // In a refused row the kind is only a placeholder; the loop compares it for accepted texts
    // alone.
    struct Case {
        const char *text;
        bool ok;
        Fault::Kind kind;
    };
    // The lowest count depends on the fault. data-silence takes 0 because it counts the packets
    // sent before the silence, while data-checksum and data-ack name a packet and so start at 1.
    // Bytes are pairs of hex digits, which is why "055" is refused, and pid takes exactly one
    // pair.
    const Case cases[] = {
        {"silence", true, Fault::Kind::Silence},
        {"checksum", true, Fault::Kind::BadChecksum},
        {"overlong", true, Fault::Kind::OverLong},
        {"stray:0055EF", true, Fault::Kind::StrayBytes},
        {"stall:10", true, Fault::Kind::Stall},
        {"late:1500", true, Fault::Kind::Late},
        {"vanish", true, Fault::Kind::Vanish},
        {"vanish:200", true, Fault::Kind::Vanish},
        {"pid:02", true, Fault::Kind::WrongPid},
        {"pid:", false, Fault::Kind::WrongPid},
        {"pid:0102", false, Fault::Kind::WrongPid},
        {"vanish:x", false, Fault::Kind::Vanish},
        {"data-silence:0", true, Fault::Kind::DataSilence},
        {"data-checksum:3", true, Fault::Kind::DataBadChecksum},
        {"data-overlong:2", true, Fault::Kind::DataOverLong},
        {"data-ack:2", true, Fault::Kind::DataAck},
        {"data-ack:2:0E", true, Fault::Kind::DataAck},
        {"data-checksum:0", false, Fault::Kind::DataBadChecksum},  // packets count from 1
        {"data-ack:0", false, Fault::Kind::DataAck},
        {"data-ack:2:00", false, Fault::Kind::DataAck},  // the code must be non-zero
        {"data-ack:2:0E0E", false, Fault::Kind::DataAck},
        {"data-silence", false, Fault::Kind::DataSilence},
        {"stray:", false, Fault::Kind::StrayBytes},
        {"stray:0G", false, Fault::Kind::StrayBytes},
        {"stray:055", false, Fault::Kind::StrayBytes},
        {"bogus", false, Fault::Kind::Silence},
        {"", false, Fault::Kind::Silence},
    };
    for (const Case &c : cases) {
        // A new Fault for each row keeps the kind parsed in an earlier row from satisfying a later
        // one.
        Fault fault;
        EXPECT_EQ(ParseFaultText(c.text, fault), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(fault.kind, c.kind) << c.text;
        }
    }
    Fault stray;
    ASSERT_TRUE(ParseFaultText("stray:0055EF", stray));
    // The leading zero byte must survive: the text is a run of bytes, not a number.
    EXPECT_EQ(stray.bytes, (std::vector<std::uint8_t>{0x00, 0x55, 0xEF}));
    Fault pid;
    ASSERT_TRUE(ParseFaultText("pid:2A", pid));
    EXPECT_EQ(pid.pid, 0x2A);
    Fault vanish;
    ASSERT_TRUE(ParseFaultText("vanish:250", vanish));
    // Delays are read as decimal, whereas the pid above is hex.
    EXPECT_EQ(vanish.delayMs, 250u);
    Fault ack;
    ASSERT_TRUE(ParseFaultText("data-ack:4:0E", ack));
    // The first number is the packet, in decimal; the second is the code, in hex, and ends up in
    // bytes.
    EXPECT_EQ(ack.count, 4);
    EXPECT_EQ(ack.bytes, (std::vector<std::uint8_t>{0x0E}));
}

// Numbers and bytes of the command line and the control line: digits alone, nothing that
// strtol or atoi would also take (white space, signs, a 0x, trailing text).
TEST(SimFaultText, NumbersAndBytesAreTheirDigitsAlone) {
    struct Case {
        const char *text;
        bool decimal;  // 0 .. 999999999
        bool hex;
    };
    // The two columns differ where the length matters. "0" is a number but only half a byte;
    // "1000000000" is over the decimal limit but makes five bytes. Empty text is a valid run of no
    // bytes, so ParseFaultText has to refuse "stray:" by a check of its own.
    const Case cases[] = {
        {"12", true, true},    {"0", true, false},    {"999999999", true, false},
        {"0a", false, true},   {"Ff", false, true},   {"", false, true},
        {"5x", false, false},  {" 5", false, false},  {"\t5", false, false},
        {"\n5", false, false}, {"+5", false, false},  {"-5", false, false},
        {"0x", false, false},  {"5 ", false, false},  {"1000000000", false, true},
        {"\v1", false, false}, {"1\n", false, false},
    };
    for (const Case &c : cases) {
        long value = -1;
        EXPECT_EQ(ParseDecimal(c.text, 0, 999999999, value), c.decimal) << c.text;
        std::vector<std::uint8_t> bytes;
        EXPECT_EQ(ParseHexBytes(c.text, bytes), c.hex) << c.text;
        // Refused text must leave the output empty, so a caller never finds part of a byte run in
        // it.
        if (!c.hex) {
            EXPECT_TRUE(bytes.empty()) << c.text;
        }
    }
    long pages = 0;
    // Both limits are inclusive: 65536 passes with a range of 1 to 65536, while 65537 and 0 do
    // not.
    EXPECT_TRUE(ParseDecimal("65536", 1, 65536, pages));
    EXPECT_EQ(pages, 65536);
    EXPECT_FALSE(ParseDecimal("65537", 1, 65536, pages));
    EXPECT_FALSE(ParseDecimal("0", 1, 65536, pages));
    EXPECT_EQ(pages, 65536);  // a refused text leaves the value as it was
    // The same strictness must hold when the number or byte run sits behind a fault name.
    Fault tab;
    EXPECT_FALSE(ParseFaultText("stray:\t5", tab));
    EXPECT_FALSE(ParseFaultText("stall: 5", tab));
}

// Gives each test its own running Controller with default options. The ASSERT in SetUp makes
// GoogleTest skip the test body if the start fails; TearDown runs in either case.
class SimControl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(controller_.Start()); }
    void TearDown() override { controller_.Stop(); }

    Controller controller_{ModuleOptions{}, ServerOptions{}};
};

TEST_F(SimControl, EveryCommandAnswersOkOrError) {
    struct Case {
        const char *line;
        const char *reply;  // prefix
    };
    // The rows run in order on one controller, so state carries over: the faults set near the top
    // are removed by clear-faults before the later commands. A refused line must also leave the
    // controller able to answer the next one.
    const Case cases[] = {
        {"ping", "ok"},
        {"fault stray:0055EF", "ok"},
        {"fault-all silence", "ok"},
        {"clear-faults", "ok"},
        {"finger 0", "ok"},
        {"clear-records", "ok"},
        {"raw", "ok"},
        {"reset", "ok"},
        {"reset code-set=plus30 finger=3 pace=1", "ok"},
        {"fault nonsense", "error"},
        {"fault", "error"},
        {"jump", "error"},
        {"", "error"},
        {"reset code-set=sideways", "error"},
        {"reset password=0102", "error"},
        {"reset store=../outside", "error"},
        {"reset store=/etc/passwd", "error"},
        {"reset store=.hidden", "error"},
    };
    // The quotes keep the empty command visible in a failure message.
    for (const Case &c : cases)
        EXPECT_TRUE(StartsWith(controller_.Execute(c.line), c.reply)) << '"' << c.line << '"';
}

TEST_F(SimControl, ResetGivesAFreshModule) {
    ASSERT_EQ(controller_.Execute("reset"), "ok");
    // After a reset the server must again have a path to offer, or a client would have nothing to
    // open.
    EXPECT_FALSE(controller_.server().SlavePath().empty());
    EXPECT_EQ(controller_.Execute("raw"), "ok");  // nothing received yet
}

}  // namespace
}  // namespace krt::sim
