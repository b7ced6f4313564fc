// SPDX-License-Identifier: MIT
// Template library management on the recording fake: bodies on the wire under both
// instruction-code sets, the checks that send nothing, and what the count and the index table
// report.
#include <gtest/gtest.h>

#include <functional>

#include "command_fixture.h"
#include "krt.h"

namespace krt::test {
namespace {

// Covers the commands that store, load, delete, count and list templates, each driven through the
// fixture's handle against queued replies. Pages and page counts travel as two bytes, high byte
// first, and are refused before sending when they do not fit; buffer and table numbers travel as
// one byte and are cut to it. The two commands that return data differ in when they write to the
// caller: the count is written for any reply, the index table only on success.
class Templates : public CommandTest {};

TEST_F(Templates, BodiesOnTheWire) {
    // Both are only places for the replies to land. The table holds 32 bytes because a successful
    // read copies that many.
    int count = 0;
    unsigned char table[32] = {};
    // Page 300 is 0x012C and goes out as 0x01, 0x2C; a count of 1000 is 0x03E8. The length field 6
    // of store covers the code, the buffer, two page bytes and two checksum bytes. Store under the
    // offset has the code 0x36, as clear flag does, but clear flag carries no arguments and has
    // length 3.
    const WireCase cases[] = {
        {"store",
         [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 1, 300); },
         0,
         {{0x01, 0x00, 0x06, 0x06, 0x01, 0x01, 0x2C}}},
        {"store +30: 0x36 with a page",
         [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 2, 5); },
         0x30,
         {{0x01, 0x00, 0x06, 0x36, 0x02, 0x00, 0x05}}},
        {"store: low byte of the buffer, the largest page",
         [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 0x101, 0xFFFF); },
         0,
         {{0x01, 0x00, 0x06, 0x06, 0x01, 0xFF, 0xFF}}},
        {"load",
         [](DeviceHandle *h) { return KRTLoadChar(h, kAddress, 1, 300); },
         0,
         {{0x01, 0x00, 0x06, 0x07, 0x01, 0x01, 0x2C}}},
        {"load +30",
         [](DeviceHandle *h) { return KRTLoadChar(h, kAddress, 1, 300); },
         0x30,
         {{0x01, 0x00, 0x06, 0x37, 0x01, 0x01, 0x2C}}},
        {"delete",
         [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 0, 1000); },
         0,
         {{0x01, 0x00, 0x07, 0x0C, 0x00, 0x00, 0x03, 0xE8}}},
        {"delete +30",
         [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 0x1234, 1); },
         0x30,
         {{0x01, 0x00, 0x07, 0x3C, 0x12, 0x34, 0x00, 0x01}}},
        {"empty",
         [](DeviceHandle *h) { return KRTEmpty(h, kAddress); },
         0,
         {{0x01, 0x00, 0x03, 0x0D}}},
        {"empty +30",
         [](DeviceHandle *h) { return KRTEmpty(h, kAddress); },
         0x30,
         {{0x01, 0x00, 0x03, 0x3D}}},
        {"count",
         [&](DeviceHandle *h) { return KRTTemplateNum(h, kAddress, &count); },
         0,
         {{0x01, 0x00, 0x03, 0x1D}}},
        {"count +30",
         [&](DeviceHandle *h) { return KRTTemplateNum(h, kAddress, &count); },
         0x30,
         {{0x01, 0x00, 0x03, 0x4D}}},
        {"index table",
         [&](DeviceHandle *h) { return KRTReadIndexTable(h, kAddress, 1, table); },
         0,
         {{0x01, 0x00, 0x04, 0x1F, 0x01}}},
        {"index table 256: low byte",
         [&](DeviceHandle *h) { return KRTReadIndexTable(h, kAddress, 256, table); },
         0,
         {{0x01, 0x00, 0x04, 0x1F, 0x00}}},
        {"index table +30",
         [&](DeviceHandle *h) { return KRTReadIndexTable(h, kAddress, 0, table); },
         0x30,
         {{0x01, 0x00, 0x04, 0x4F, 0x00}}},
    };
    // The index table cases need all 32 bytes to succeed, the count cases the first two.
    ExpectBodies(cases, Bytes(32, 0));
}

// Buffer numbers must be positive, pages must lie between 0 and 65535 and a delete must name at
// least one page. These refusals give -4, as does a null count, while a null index table gives -1.
TEST_F(Templates, RefusedArgumentsSendNothing) {
    struct Case {
        const char *name;
        Call call;
        int result;
    };
    const Case cases[] = {
        {"store buffer 0", [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 0, 1); }, -4},
        {"store page -1", [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 1, -1); }, -4},
        {"load buffer -1", [](DeviceHandle *h) { return KRTLoadChar(h, kAddress, -1, 1); }, -4},
        {"load page -1", [](DeviceHandle *h) { return KRTLoadChar(h, kAddress, 1, -1); }, -4},
        {"delete from -1", [](DeviceHandle *h) { return KRTDelChar(h, kAddress, -1, 1); }, -4},
        {"delete no pages", [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 0, 0); }, -4},
        {"delete -1 pages", [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 0, -1); }, -4},
        // Cut to 16 bits these would name page 5, page 0, or one page.
        {"store page 65541", [](DeviceHandle *h) { return KRTStoreChar(h, kAddress, 1, 65541); },
         -4},
        {"load page 65536", [](DeviceHandle *h) { return KRTLoadChar(h, kAddress, 1, 65536); }, -4},
        {"delete from 65536", [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 65536, 1); },
         -4},
        {"delete 65537 pages", [](DeviceHandle *h) { return KRTDelChar(h, kAddress, 0, 65537); },
         -4},
        {"count into null", [](DeviceHandle *h) { return KRTTemplateNum(h, kAddress, nullptr); },
         -4},
        {"index table into null",
         [](DeviceHandle *h) { return KRTReadIndexTable(h, kAddress, 0, nullptr); }, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(handle_), c.result) << c.name;
    // Frames are kept across calls, so one look at the end covers the whole table.
    EXPECT_TRUE(module_.frames().empty());
}

TEST_F(Templates, FailuresOfTheExchange) {
    Silence();
    EXPECT_EQ(KRTStoreChar(handle_, kAddress, 1, 0), -2);
    Answer(0x0B);
    // Page 5000 passes the range check on the host. Whether the page exists is left to the module,
    // whose code 0x0B is handed back.
    EXPECT_EQ(KRTLoadChar(handle_, kAddress, 1, 5000), 0x0B);
    AnswerFrame(PacketFrame(0x02, {0x00}));
    EXPECT_EQ(KRTEmpty(handle_, kAddress), -3);
    // This makes writes fail for the rest of the test, so it has to come after the exchanges that
    // need a reply.
    fake_.writesBeforeFailure = 0;
    EXPECT_EQ(KRTDelChar(handle_, kAddress, 0, 1), -1);
    EXPECT_EQ(KRTEmpty(nullptr, kAddress), -1);
}

// The count is read high byte first from the two bytes after the confirmation code, so 0x01, 0xF4
// is 500. It is filled in even when the result is an error: 7 beside code 0x18, 9 from a packet
// that is no acknowledgement, and 0 when the data is missing. Callers must look at the result
// before using it.
TEST_F(Templates, CountIsReportedWheneverAReplyArrived) {
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        int count;
    };
    const Case cases[] = {
        {"500 templates", AckFrame(0, {0x01, 0xF4}), 0, 500},
        {"largest count", AckFrame(0, {0xFF, 0xFF}), 0, 65535},
        {"module error still reports the count", AckFrame(0x18, {0x00, 0x07}), 0x18, 7},
        {"not an acknowledgement", PacketFrame(0x02, {0x00, 0x00, 0x09}), -3, 9},
        {"success without a count", AckFrame(0), -3, 0},
        {"no reply", {}, -2, -5},
    };
    for (const Case &c : cases) {
        AnswerFrame(c.reply);
        // No reply can produce -5, so finding it afterwards proves that the variable was not
        // written.
        int count = -5;
        EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), c.result) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
}

// Unlike the count, the table stays untouched on a module error, a wrong packet kind or a reply of
// 31 bytes, one short of a block. A longer reply is cut to 32 bytes.
TEST_F(Templates, IndexTableIsCopiedOnlyOnSuccess) {
    Bytes block(32);
    // The values climb by 7 from 1 to 218, all different and none equal to the 0xEE marker, so a
    // shifted copy would be noticed.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 7 + 1);
    struct Case {
        const char *name;
        Bytes reply;
        int result;
        bool copied;
    };
    const Case cases[] = {
        {"success", AckFrame(0, block), 0, true},
        {"longer reply: 32 bytes only", AckFrame(0, Fill(block, 40, 0xAB)), 0, true},
        {"module error", AckFrame(0x0B, block), 0x0B, false},
        {"not an acknowledgement", PacketFrame(0x02, Fill({0x00}, 32, 0x11)), -3, false},
        {"success too short for a block", AckFrame(0, Bytes(31, 0x22)), -3, false},
        {"no reply", {}, -2, false},
    };
    for (const Case &c : cases) {
        AnswerFrame(c.reply);
        // Eight marker bytes past the block catch a copy of more than 32 bytes, as the 0xAB filler
        // of the longer reply would land there.
        Bytes table(40, 0xEE);
        EXPECT_EQ(KRTReadIndexTable(handle_, kAddress, 0, table.data()), c.result) << c.name;
        // Fill works on its own copy of the block, so later cases still compare against the same
        // 32 bytes.
        const Bytes expected = c.copied ? Fill(block, 8, 0xEE) : Bytes(40, 0xEE);
        EXPECT_EQ(table, expected) << c.name;
    }
}

}  // namespace
}  // namespace krt::test
