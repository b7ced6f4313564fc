// SPDX-License-Identifier: MIT
// The bulk transfers on the recording fake platform with a scripted module: the exact command
// bodies under both code sets, the checks made before anything is sent, the serial data phases
// in both directions (packet sequences, pauses, time limits, faults, contract sizes), the file
// variants and the progress hook.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "../commands/command_fixture.h"
#include "krt.h"
#include "transfer/image.h"
#include "transfer/template.h"

namespace krt::test {
namespace {

// Identifiers used in these tests: 0x02 is a data packet, 0x08 the end packet that closes a
// transfer, 0x07 an acknowledgement. The payload leaves out the length field and the checksum,
// which belong to the frame around it.
struct Packet {
    std::uint8_t pid;
    Bytes payload;
};

Packet Data(Bytes payload) {
    return {0x02, std::move(payload)};
}
Packet End(Bytes payload = {}) {
    return {0x08, std::move(payload)};
}

// Byte i is (7 * i + seed) mod 256. As 7 is odd, the values repeat only after 256 bytes, so
// neighbouring packets of 128 bytes differ: with seed 0 the first starts with 0 and the second
// with 128 (896 mod 256). A shorter pattern is a prefix of a longer one with the same seed, which
// the overlong transfers below rely on.
Bytes Pattern(std::size_t count, int seed = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return bytes;
}

// There is no range check: from + count must not exceed the size of `bytes`.
Bytes Slice(const Bytes &bytes, std::size_t from, std::size_t count) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// `bytes` cut into data packets of `size` closed by an end packet with the rest (the last
// full packet when the count divides evenly).
std::vector<Packet> Packets(const Bytes &bytes, std::size_t size) {
    // Empty input gives an empty list, without even an end packet; tests that need an empty end
    // use End() directly. `size` must not be 0, or the loop would not advance.
    std::vector<Packet> packets;
    for (std::size_t at = 0; at < bytes.size(); at += size) {
        const std::size_t n = std::min(size, bytes.size() - at);
        // The packet that reaches the end of the input gets 0x08, whatever its size. 65 bytes cut
        // by 32 give 0x02 with 32, 0x02 with 32 and 0x08 with 1; 64 bytes give 0x02 with 32 and
        // 0x08 with 32.
        packets.push_back({at + n == bytes.size() ? std::uint8_t{0x08} : std::uint8_t{0x02},
                           Slice(bytes, at, n)});
    }
    return packets;
}

// Records what the progress hook was told; optionally moves the fake clock on each call.
struct ProgressLog {
    // One (done, expected) pair per call, in the order of the calls.
    std::vector<std::pair<int, int>> calls;
    // Null leaves the time alone; otherwise `now` grows by stepMs on each call, which lets a test
    // spend time in the middle of a transfer.
    platform::FakePlatform *clock = nullptr;
    std::uint32_t stepMs = 0;
};

// `context` must be the ProgressLog given at registration, and it has to live as long as the hook
// is registered.
void KRT_API RecordProgress(int done, int expected, void *context) {
    auto *log = static_cast<ProgressLog *>(context);
    log->calls.emplace_back(done, expected);
    if (log->clock != nullptr) log->clock->now += log->stepMs;
}

class TransferTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // Set after the base SetUp so that it has the last word. The packet counts expected below
        // follow from 128 unless a test sets its own size on the handle.
        handle_->packetSize = 128;
    }
    void TearDown() override {
        // The hook is registered without a handle and so outlasts a test, while the logs it points
        // to are locals of the test bodies. Left in place, it would write through a dangling
        // pointer in a later test.
        KRTSetProgressCallback(nullptr, nullptr);
        CommandTest::TearDown();
    }

    // The acknowledgement with code 0, then the data phase, as one answer to the command.
    void AnswerUpload(const std::vector<Packet> &packets) {
        // Command answer and data phase are queued together because the module sends the packets
        // unasked after its acknowledgement. Leaving out the end packet in `packets` is how a test
        // makes the line fall silent in mid-transfer.
        Bytes reply = AckFrame(0);
        for (const Packet &p : packets) {
            const Bytes frame = PacketFrame(p.pid, p.payload);
            reply.insert(reply.end(), frame.begin(), frame.end());
        }
        AnswerFrame(reply);
    }

    // The bodies written after the command: identifier and payload of each.
    std::vector<Packet> SentData() const {
        std::vector<Packet> packets;
        const std::vector<Bytes> bodies = Sent();
        // Body 0 is the command, so this holds only while the test has sent a single command. The
        // payload starts at 3, behind the identifier and the two length bytes; the bodies from
        // Sent() carry no checksum.
        for (std::size_t i = 1; i < bodies.size(); ++i)
            packets.push_back({bodies[i][0], Bytes(bodies[i].begin() + 3, bodies[i].end())});
        return packets;
    }

    static Bytes Joined(const std::vector<Packet> &packets) {
        Bytes bytes;
        for (const Packet &p : packets)
            bytes.insert(bytes.end(), p.payload.begin(), p.payload.end());
        return bytes;
    }

    void SetGeometry(int width, int height) { KRTSetIMGLen(width, height); }

    // Empties the fake port and its record, for a FakeModule of a test's own that starts
    // counting frames from nothing (it replaces the fixture's for the rest of the test).
    void Fresh() {
        // Call this before building the new FakeModule: a command left in `output` would shift the
        // frame indexes, and old `Sleep` entries in `calls` would spoil the pause counts.
        fake_.output.clear();
        fake_.input.clear();
        fake_.calls.clear();
    }
};

// ---- command bodies and checks ----

TEST_F(TransferTest, CommandBodiesUnderBothCodeSets) {
    Bytes buffer(1024);
    int length = 0;
    struct Case {
        const char *name;
        Call call;
        // The body under offset 0: identifier 0x01, a two-byte length, the instruction code at
        // index 3, then any parameter. The length also counts the two checksum bytes, so code plus
        // buffer number gives 0x0004 and a code alone 0x0003.
        Bytes base;
        // The code expected under offset 0x30, written out instead of computed, so the addition
        // itself is under test: 0x08 becomes 0x38 and 0x16 becomes 0x46.
        std::uint8_t plus30Code;
    };
    const Case cases[] = {
        {"UpChar 1",
         [&](DeviceHandle *h) { return KRTUpChar(h, kAddress, 1, buffer.data(), &length); },
         {0x01, 0x00, 0x04, 0x08, 0x01},
         0x38},
        {"UpChar 258 sends its low byte",
         [&](DeviceHandle *h) { return KRTUpChar(h, kAddress, 258, buffer.data(), &length); },
         {0x01, 0x00, 0x04, 0x08, 0x02},
         0x38},
        {"DownChar 1",
         [&](DeviceHandle *h) { return KRTDownChar(h, kAddress, 1, buffer.data(), 512); },
         {0x01, 0x00, 0x04, 0x09, 0x01},
         0x39},
        {"ReadInfPage",
         [&](DeviceHandle *h) { return KRTReadInfPage(h, kAddress, buffer.data()); },
         {0x01, 0x00, 0x03, 0x16},
         0x46},
        {"UpImage",
         [&](DeviceHandle *h) {
             // 256 x 288 = 73728 pixels, one byte each. The buffer has to be real although the
             // refusal means no pixel moves, because a null image is turned down before the
             // command goes out.
             std::vector<std::uint8_t> image(73728);
             return KRTUpImage(h, kAddress, image.data(), &length);
         },
         {0x01, 0x00, 0x03, 0x0A},
         0x3A},
        {"DownImage",
         [&](DeviceHandle *h) {
             std::vector<std::uint8_t> image(73728);
             return KRTDownImage(h, kAddress, image.data(), 73728);
         },
         {0x01, 0x00, 0x03, 0x0B},
         0x3B},
    };
    for (const Case &c : cases) {
        for (const std::uint8_t offset : {std::uint8_t{0}, std::uint8_t{0x30}}) {
            SetOffset(offset);
            // The same module serves all the cases and its record keeps growing, so the check is
            // for one more frame, not for one frame.
            const std::size_t before = module_.frames().size();
            // A refusing module: its code comes back at once and no data moves.
            Answer(0x0E);
            // The module's own code is passed through as a positive result, distinct from the
            // negative results the library makes itself.
            EXPECT_EQ(c.call(handle_), 0x0E) << c.name;
            const std::vector<Bytes> sent = Sent();
            ASSERT_EQ(sent.size(), before + 1) << c.name;
            Bytes expected = c.base;
            // Only the code byte may move with the offset; identifier, length and parameter stay
            // as they are in `base`.
            if (offset != 0) expected[3] = c.plus30Code;
            EXPECT_EQ(sent.back(), expected) << c.name << " offset " << int{offset};
        }
    }
}

TEST_F(TransferTest, RefusedBeforeAnythingIsSent) {
    Bytes buffer(1024);
    // -77 is not a result of any call here, so finding it afterwards proves that the length was
    // not written.
    int length = -77;
    struct Case {
        const char *name;
        std::function<int()> call;
        int result;
    };
    // The result for a null image depends on the direction, -1 for an upload and -2 for a
    // download; the other refusals here give -4.
    const Case cases[] = {
        {"UpChar buffer 0", [&] { return KRTUpChar(handle_, kAddress, 0, buffer.data(), &length); },
         -4},
        {"UpChar null data", [&] { return KRTUpChar(handle_, kAddress, 1, nullptr, &length); }, -4},
        {"UpChar null length",
         [&] { return KRTUpChar(handle_, kAddress, 1, buffer.data(), nullptr); }, -4},
        {"UpChar template length 0",
         [&] {
             // The setter itself takes 0 without complaint, so it is the upload that has to turn
             // the value down.
             KRTSetCharLen(0);
             return KRTUpChar(handle_, kAddress, 1, buffer.data(), &length);
         },
         -4},
        {"DownChar buffer 0", [&] { return KRTDownChar(handle_, kAddress, 0, buffer.data(), 512); },
         -4},
        {"DownChar null data", [&] { return KRTDownChar(handle_, kAddress, 1, nullptr, 512); }, -4},
        {"DownChar length 0", [&] { return KRTDownChar(handle_, kAddress, 1, buffer.data(), 0); },
         -4},
        {"DownChar null handle",
         [&] { return KRTDownChar(nullptr, kAddress, 1, buffer.data(), 512); }, -4},
        {"ReadInfPage null data", [&] { return KRTReadInfPage(handle_, kAddress, nullptr); }, -4},
        {"UpImage null image", [&] { return KRTUpImage(handle_, kAddress, nullptr, &length); }, -1},
        {"DownImage null image", [&] { return KRTDownImage(handle_, kAddress, nullptr, 73728); },
         -2},
        {"DownImage negative length",
         [&] { return KRTDownImage(handle_, kAddress, buffer.data(), -2); }, -4},
        {"UpImage zero width",
         [&] {
             KRTSetIMGLen(0, 288);
             return KRTUpImage(handle_, kAddress, buffer.data(), &length);
         },
         -4},
        {"DownImage both sides negative",  // a positive product of two negative sides
         [&] {
             // -16 * -16 = 256, which even matches the length passed, so looking at the product
             // alone would let this through; each side has to be checked.
             KRTSetIMGLen(-16, -16);
             return KRTDownImage(handle_, kAddress, buffer.data(), 256);
         },
         -4},
        {"UpImage product beyond an int",
         [&] {
             // 70000 * 70000 is 4900000000. Cut to 32 bits that is 605032704, a positive and
             // plausible size, so the test for overflow cannot rely on the sign of a wrapped
             // product.
             KRTSetIMGLen(70000, 70000);
             return KRTUpImage(handle_, kAddress, buffer.data(), &length);
         },
         -4},
        {"DownImage product beyond an int",
         [&] {
             // Here the product is exactly 2^32, whose low 32 bits are 0: the other way a wrapped
             // product can mislead.
             KRTSetIMGLen(0x10000, 0x10000);
             return KRTDownImage(handle_, kAddress, buffer.data(), 256);
         },
         -4},
    };
    for (const Case &c : cases) {
        // Some cases change the template length or the geometry for the whole process. Without the
        // reset, the cases after them could be refused for the earlier reason and still appear to
        // pass.
        ResetProcessValues();
        EXPECT_EQ(c.call(), c.result) << c.name;
        EXPECT_TRUE(module_.frames().empty()) << c.name;
        EXPECT_EQ(length, -77) << c.name;
    }
}

TEST_F(TransferTest, AnAcknowledgementThatIsNotOneOrThatNeverComes) {
    Bytes buffer(1024);
    int length = -77;
    // A well-formed frame of the wrong kind gives -3, while no frame at all gives -2 below.
    AnswerFrame(PacketFrame(0x02, {0x00}));
    EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, buffer.data(), &length), -3);
    Silence();
    EXPECT_EQ(KRTDownChar(handle_, kAddress, 1, buffer.data(), 512), -2);
    // The two frames are the two commands, one from each call.
    EXPECT_EQ(Sent().size(), 2u);  // no data after a missing acknowledgement
    EXPECT_EQ(length, -77);
}

// ---- serial uploads of templates and the information page ----

TEST_F(TransferTest, SerialTemplateUploads) {
    const Bytes tmpl = Pattern(512, 3);
    struct Case {
        const char *name;
        std::vector<Packet> packets;
        int result;
        int length;  // -77: not written
        Bytes data;  // the buffer's first bytes afterwards
    };
    // A surplus or missing byte shows in result and length together. The 0x07 packet goes through
    // the same path as data: 128 + 1 + 128 + 10 = 267 bytes, and its nonzero code turns the result
    // into -3, yet the length is still written. With code 0 the extra byte counts too (128 + 1 +
    // 10 = 139) but the result stays 0. An empty end writes length 0 with -2, whereas silence
    // gives -2 and leaves the length alone, although the packets that arrived are already in the
    // buffer.
    const Case cases[] = {
        {"four data packets and an empty end",
         {Data(Slice(tmpl, 0, 128)), Data(Slice(tmpl, 128, 128)), Data(Slice(tmpl, 256, 128)),
          Data(Slice(tmpl, 384, 128)), End()},
         0,
         512,
         tmpl},
        {"the end packet carries the last bytes", Packets(tmpl, 128), 0, 512, tmpl},
        {"only an empty end packet", {End()}, -2, 0, {}},
        {"an acknowledgement with code 0x0E among the data is data too",
         {Data(Slice(tmpl, 0, 128)),
          {0x07, {0x0E}},
          Data(Slice(tmpl, 128, 128)),
          End(Slice(tmpl, 256, 10))},
         -3,
         267,
         [&] {
             // The code byte 0x0E lands between the first 128 template bytes and the next 138 (128
             // from the data packet and 10 from the end packet).
             Bytes b = Slice(tmpl, 0, 128);
             b.push_back(0x0E);
             const Bytes rest = Slice(tmpl, 128, 138);
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         }()},
        {"an acknowledgement with code 0 changes nothing",
         {Data(Slice(tmpl, 0, 128)), {0x07, {0x00}}, End(Slice(tmpl, 128, 10))},
         0,
         139,
         {}},
        {"more than TemplateLength: the copy stops at it", Packets(Pattern(640, 3), 128), -2, 512,
         tmpl},
        {"silence after two packets",
         {Data(Slice(tmpl, 0, 128)), Data(Slice(tmpl, 128, 128))},
         -2,
         -77,
         Slice(tmpl, 0, 256)},
    };
    for (const Case &c : cases) {
        // The buffer is the contract size and a guard behind it that must stay untouched.
        Bytes buffer(512 + 64, 0xCC);
        int length = -77;
        const std::size_t before = Sent().size();
        AnswerUpload(c.packets);
        EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, buffer.data(), &length), c.result) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
        // Only the bytes a case lists are compared; an empty `data` checks nothing beyond result,
        // length and guard.
        EXPECT_EQ(Slice(buffer, 0, c.data.size()), c.data) << c.name;
        EXPECT_EQ(Slice(buffer, 512, 64), Bytes(64, 0xCC)) << c.name;
        EXPECT_EQ(Sent().size(), before + 1) << c.name;  // nothing is acknowledged
        // Whatever a call left unread would otherwise be taken for the acknowledgement of the next
        // case.
        fake_.input.clear();
    }
}

TEST_F(TransferTest, SerialUploadFaultsOfTheLine) {
    Bytes buffer(512);
    int length = -77;
    Bytes bad = PacketFrame(0x02, Pattern(128));
    // The last byte belongs to the checksum. Flipping one bit there leaves identifier, length and
    // payload intact, so the sum is the only thing that can give the frame away.
    bad.back() ^= 1;
    struct Case {
        const char *name;
        Bytes reply;
    };
    Bytes badChecksum = AckFrame(0);
    badChecksum.insert(badChecksum.end(), bad.begin(), bad.end());
    // A length field of 1 leaves no room for the checksum: the link refuses the frame.
    Bytes shortField = AckFrame(0);
    // Header, four address bytes, identifier 0x08, length 0x0001 and a single byte. A length must
    // be at least 2, for the checksum alone.
    for (std::uint8_t b : {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x00, 0x01, 0x09})
        shortField.push_back(b);
    for (const Case &c : {Case{"bad checksum", badChecksum}, Case{"length field 1", shortField}}) {
        AnswerFrame(c.reply);
        EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, buffer.data(), &length), -2) << c.name;
        // A broken frame in the data phase ends the call as silence does: -2 and no length
        // written.
        EXPECT_EQ(length, -77) << c.name;
        fake_.input.clear();
    }
}

TEST_F(TransferTest, SerialUploadMustEndWithin8000Ms) {
    // The hook runs after each packet; it moves the clock on, as a slow module would.
    struct Case {
        std::uint32_t stepMs;
        int result;
        int length;
    };
    const Bytes tmpl = Pattern(512, 1);
    // The limit is inclusive: 4 * 2000 = 8000 ms still succeeds. With 2001 the first three packets
    // reach only 6003 ms, so the failure needs a check made after the hook has run for the end
    // packet: a complete transfer is still refused when it finishes late.
    for (const Case c : {Case{2000, 0, 512}, Case{2001, -2, -77}}) {
        ProgressLog log;
        log.clock = &fake_;
        log.stepMs = c.stepMs;
        // Registering again in each round replaces the pointer to the previous round's log, which
        // has gone out of scope.
        KRTSetProgressCallback(RecordProgress, &log);
        Bytes buffer(512);
        int length = -77;
        AnswerUpload(Packets(tmpl, 128));  // four packets: 8000 ms, then 8004 ms
        EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, buffer.data(), &length), c.result) << c.stepMs;
        EXPECT_EQ(length, c.length) << c.stepMs;
        fake_.input.clear();
    }
}

TEST_F(TransferTest, InformationPageUpload) {
    // The page size is fixed at 512 and the call has no length argument, so a wrong amount can
    // show only in the result.
    const Bytes page = Pattern(512, 9);
    for (const std::uint8_t offset : {std::uint8_t{0}, std::uint8_t{0x30}}) {
        SetOffset(offset);
        Bytes buffer(512 + 32, 0xCC);
        AnswerUpload(Packets(page, 128));
        EXPECT_EQ(KRTReadInfPage(handle_, kAddress, buffer.data()), 0);
        EXPECT_EQ(Slice(buffer, 0, 512), page);
        // 600 bytes: the page is 512, and the rest is neither copied nor reported as success.
        AnswerUpload(Packets(Pattern(600, 9), 128));
        // Refilled so that the page left by the first upload cannot satisfy the comparison below.
        std::fill(buffer.begin(), buffer.end(), 0xCC);
        EXPECT_EQ(KRTReadInfPage(handle_, kAddress, buffer.data()), -2);
        EXPECT_EQ(Slice(buffer, 0, 512), page);
        EXPECT_EQ(Slice(buffer, 512, 32), Bytes(32, 0xCC));
        // Half a page: the caller has no count to tell it from a whole one.
        AnswerUpload(Packets(Slice(page, 0, 256), 128));
        EXPECT_EQ(KRTReadInfPage(handle_, kAddress, buffer.data()), -2);
    }
}

// ---- serial template downloads ----

// The data packets a fresh fake module saw after the command: identifier and payload.
std::vector<Packet> DataPackets(const FakeModule &module) {
    std::vector<Packet> sent;
    for (std::size_t i = 1; i < module.frames().size(); ++i) {
        const Bytes &f = module.frames()[i];
        // Unlike SentData, this reads whole frames: two header bytes, four address bytes, the
        // identifier at 6, the length at 7 and 8, the payload from 9 and two checksum bytes at the
        // end. That is 11 bytes around each payload.
        sent.push_back({f[6], Bytes(f.begin() + 9, f.end() - 2)});
    }
    return sent;
}

TEST_F(TransferTest, SerialTemplateDownloadPackets) {
    struct Case {
        int length;
        int packetSize;
        std::vector<std::pair<std::uint8_t, std::size_t>> packets;  // identifier, payload size
    };
    // The last packet is the end packet even when it is full, so 512 bytes by 128 take four
    // packets and no empty fifth. One byte more makes the fourth a data packet and sends an end
    // with 1 byte; 100 bytes by 32 give three full packets (96) and an end with 4.
    const Case cases[] = {
        {512, 128, {{0x02, 128}, {0x02, 128}, {0x02, 128}, {0x08, 128}}},
        {513, 128, {{0x02, 128}, {0x02, 128}, {0x02, 128}, {0x02, 128}, {0x08, 1}}},
        {1, 128, {{0x08, 1}}},
        {128, 128, {{0x08, 128}}},
        {129, 128, {{0x02, 128}, {0x08, 1}}},
        {100, 32, {{0x02, 32}, {0x02, 32}, {0x02, 32}, {0x08, 4}}},
        {512, 256, {{0x02, 256}, {0x08, 256}}},
    };
    for (const Case &c : cases) {
        for (const std::uint8_t offset : {std::uint8_t{0}, std::uint8_t{0x30}}) {
            Fresh();
            // A new module for each round makes frames()[0] the command of this round, which both
            // DataPackets and the code check below need.
            FakeModule module(fake_);
            SetOffset(offset);
            handle_->packetSize = c.packetSize;
            const Bytes data = Pattern(static_cast<std::size_t>(c.length), 5);
            // The single acknowledgement answers the command. The data packets get none, and the
            // call must return 0 without waiting for one.
            module.Queue(AckFrame(0));
            EXPECT_EQ(KRTDownChar(handle_, kAddress, 2, data.data(), c.length), 0);
            const std::vector<Packet> sent = DataPackets(module);
            ASSERT_EQ(sent.size(), c.packets.size()) << c.length << "/" << c.packetSize;
            for (std::size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i].pid, c.packets[i].first) << c.length << " packet " << i;
                EXPECT_EQ(sent[i].payload.size(), c.packets[i].second)
                    << c.length << " packet " << i;
            }
            EXPECT_EQ(Joined(sent), data);
            // Index 9 is the first byte after the length field, here the instruction code: 0x09 or
            // 0x39. The offset applies to the command only; the identifiers of the data packets
            // are the same in both rounds.
            EXPECT_EQ(module.frames()[0][9], offset + 0x09);
            EXPECT_EQ(fake_.CountCalls("Sleep"), 0);  // templates go back to back
        }
    }
}

TEST_F(TransferTest, SerialDownloadStopsAtTheFirstPacketThatCannotBeSent) {
    const Bytes data = Pattern(512);
    Answer(0);
    // The command frame is 13 bytes, a data packet of 128 bytes 139: the second one fails.
    fake_.writesBeforeFailure = 13 + 139 + 50;
    EXPECT_EQ(KRTDownChar(handle_, kAddress, 1, data.data(), 512), -1);
    // The command and one complete data packet; the remaining packets are not attempted after the
    // failure.
    EXPECT_EQ(Sent().size(), 2u);
}

// ---- serial images ----

TEST_F(TransferTest, SerialImageUploadUnpacksTheWholeGeometry) {
    SetGeometry(16, 8);  // 128 pixels, 64 packed bytes
    // Each packed byte holds two pixels of four bits, high half first. An unpacked pixel keeps its
    // value in the high half of its byte, so 0xA5 becomes 0xA0 and 0x50.
    Bytes packed = Pattern(64, 1);
    packed[0] = 0xA5;
    struct Case {
        const char *name;
        std::vector<Packet> packets;
        int result;
        int size;
    };
    std::vector<Packet> withAck = Packets(packed, 32);
    // Placed after the first packet, it makes 65 packed bytes out of 64.
    withAck.insert(withAck.begin() + 1, Packet{0x07, {0x0E}});
    // `size` counts pixels, two per byte received and at most the geometry: 20 bytes give 40, 65
    // bytes give 128 and -2. Two results differ from the template upload: an empty end packet is a
    // success with size 0, and a nonzero acknowledgement among the data gives -2 as surplus
    // instead of -3.
    const Case cases[] = {
        {"whole image", Packets(packed, 32), 0, 128},
        // Its code byte takes the place of a pixel pair: the image's last byte is surplus.
        {"an acknowledgement among the data is data, and -2", withAck, -2, 128},
        {"a short image", Packets(Slice(packed, 0, 20), 32), 0, 40},
        {"an empty end packet", {End()}, 0, 0},
        // Two pixels a byte: 64 packed bytes fill the image, a 65th is surplus.
        {"one packed byte more than the image holds", Packets(Pattern(65, 1), 32), -2, 128},
        {"more than the buffer holds", Packets(Pattern(200, 1), 32), -2, 128},
    };
    for (const Case &c : cases) {
        Bytes image(128 + 16, 0x33);
        int size = -77;
        AnswerUpload(c.packets);
        EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), c.result) << c.name;
        EXPECT_EQ(size, c.size) << c.name;
        EXPECT_EQ(Slice(image, 128, 16), Bytes(16, 0x33)) << c.name;
        // Only the whole image has two packets and result 0; the short and empty ones arrive in
        // one packet. For the last pixel, packed[63] is (63 * 7 + 1) mod 256 = 0xBA, whose low
        // half gives 0xA0.
        if (c.packets.size() == 2 && c.result == 0) {  // the whole image
            EXPECT_EQ(image[0], 0xA0);
            EXPECT_EQ(image[1], 0x50);
            EXPECT_EQ(image[127], (packed[63] & 0x0F) << 4);
        }
        fake_.input.clear();
    }
}

TEST_F(TransferTest, ShortSerialImageStillUnpacksTheWholeGeometry) {
    SetGeometry(16, 8);
    Bytes image(128);
    // Known contents, so that pixels made from bytes that never arrived can be told from received
    // ones.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i);
    int size = 0;
    AnswerUpload({End({0xA5, 0x3C})});
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    // Two bytes arrived, so four pixels count. Result 0 does not mean a whole image: the caller
    // has to look at the size to know which pixels are valid.
    EXPECT_EQ(size, 4);
    // Bytes 0 and 1 are what arrived; bytes 2..63 are what the buffer held before.
    EXPECT_EQ(Slice(image, 0, 6), (Bytes{0xA0, 0x50, 0x30, 0xC0, 0x00, 0x20}));
    // The last pixel comes from packed byte 63, still 0x3F from the fill above, and so is 0xF0.
    EXPECT_EQ(image[127], (63 & 0x0F) << 4);
}

TEST_F(TransferTest, SerialImageUploadHasNoOverallTimeLimit) {
    SetGeometry(16, 8);
    ProgressLog log;
    log.clock = &fake_;
    log.stepMs = 7000;
    KRTSetProgressCallback(RecordProgress, &log);
    Bytes image(128);
    int size = -77;
    // Far beyond the 8000 ms at which a template upload gives up; an image may take longer as long
    // as its packets keep coming.
    AnswerUpload(Packets(Pattern(64), 16));  // four packets, 28 s in all
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    EXPECT_EQ(size, 128);
}

TEST_F(TransferTest, FailedSerialImageUploadLeavesThePackedBytes) {
    SetGeometry(16, 8);
    const Bytes packed = Pattern(64, 4);
    Bytes image(128, 0x11);
    int size = -77;
    // One data packet and no end packet: the call waits for more and gives up.
    AnswerUpload({Data(Slice(packed, 0, 32))});
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), -2);
    EXPECT_EQ(size, -77);
    // Packets are stored packed at the front of the caller's image buffer, and unpacking comes
    // only after a completed data phase. After a failure the buffer therefore holds raw packed
    // bytes, not pixels, and the size is not written.
    EXPECT_EQ(Slice(image, 0, 32), Slice(packed, 0, 32));
    EXPECT_EQ(image[32], 0x11);
}

TEST_F(TransferTest, OddPixelCountLeavesTheLastPixelZero) {
    SetGeometry(3, 3);
    Bytes image(9, 0x77);
    int size = 0;
    // Nine pixels need four whole packed bytes, 9 / 2 rounded down. The ninth pixel has no source
    // and is set to 0, replacing the 0x77 that was there.
    AnswerUpload({End({0x12, 0x34, 0x56, 0x78})});
    EXPECT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    EXPECT_EQ(image, (Bytes{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x00}));
}

TEST_F(TransferTest, SerialImageDownloadPacketsAndPauses) {
    struct Case {
        int imageLength;
        int packetSize;
        // Packets with identifier 0x02 only; the end packet is counted separately, through its
        // payload size in endBytes.
        std::size_t dataPackets;
        std::size_t endBytes;
        std::uint32_t pause;
    };
    // The length is in pixels and is halved, rounding down, before it is cut into packets. 73728
    // pixels are 36864 bytes, or 288 packets of 128: 287 data and a full end. 258 and 259 both
    // give 129 bytes, one data packet and an end with 1. Lengths 0 and 1 give no bytes, yet an
    // empty end packet still goes out to close the transfer. The pause is 20 ms for packets of 256
    // and 8 ms for the smaller sizes.
    const Case cases[] = {
        {73728, 128, 287, 128, 8},
        {73728, 256, 143, 256, 20},
        {73728, 64, 575, 64, 8},
        {1, 128, 0, 0, 8},
        {0, 128, 0, 0, 8},
        {256, 128, 0, 128, 8},
        {258, 128, 1, 1, 8},
        {259, 128, 1, 1, 8},
        // Longer than the image: the whole image and no more.
        {1000000, 256, 143, 256, 20},
    };
    Bytes image(73728);
    for (const Case &c : cases) {
        Fresh();
        FakeModule module(fake_);
        handle_->packetSize = c.packetSize;
        module.Queue(AckFrame(0));
        EXPECT_EQ(KRTDownImage(handle_, kAddress, image.data(), c.imageLength), 0);
        const auto &frames = module.frames();
        // The two extra frames are the command and the end packet.
        ASSERT_EQ(frames.size(), c.dataPackets + 2) << c.imageLength << "/" << c.packetSize;
        for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
            EXPECT_EQ(frames[i][6], 0x02);
            EXPECT_EQ(frames[i].size(), 11u + static_cast<std::size_t>(c.packetSize));
        }
        EXPECT_EQ(frames.back()[6], 0x08);
        EXPECT_EQ(frames.back().size(), 11u + c.endBytes);
        EXPECT_EQ(fake_.CountCalls("Sleep"), static_cast<int>(c.dataPackets));
        // With the total above equal to this count, each pause has the expected length and there
        // is one for each data packet.
        EXPECT_EQ(fake_.CountCalls("Sleep " + std::to_string(c.pause)),
                  static_cast<int>(c.dataPackets));
        // No pause after the end packet.
        ASSERT_FALSE(fake_.calls.empty());
        // rfind with position 0 is a test for a prefix: the last recorded call must not begin with
        // "Sleep".
        EXPECT_NE(fake_.calls.back().rfind("Sleep", 0), 0u) << fake_.calls.back();
    }
}

TEST_F(TransferTest, SerialImageDownloadReversesRowsAndPacks) {
    // Small enough to follow by hand: 12 pixels pack into 6 bytes, which fit into a single end
    // packet.
    SetGeometry(4, 3);
    const Bytes image{0xA7, 0x5F, 0x01, 0x02,   // row 0
                      0x10, 0x20, 0x30, 0x40,   // row 1
                      0xF1, 0xE2, 0xD3, 0xC4};  // row 2
    Answer(0);
    EXPECT_EQ(KRTDownImage(handle_, kAddress, image.data(), 12), 0);
    const std::vector<Packet> sent = SentData();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].pid, 0x08);
    // The last row travels first, with the pixels inside a row kept in order: F1 E2 D3 C4 becomes
    // FE DC, then row 1 gives 12 34 and row 0 A5 00. The low half of each pixel is dropped.
    // Uploads do not reverse: there the first packed byte becomes the first two pixels.
    EXPECT_EQ(sent[0].payload, (Bytes{0xFE, 0xDC, 0x12, 0x34, 0xA5, 0x00}));
}

// ---- the progress hook ----

TEST_F(TransferTest, ProgressIsReportedAfterEveryPacketAndNullTurnsItOff) {
    ProgressLog log;
    KRTSetProgressCallback(RecordProgress, &log);
    Bytes buffer(512);
    int length = 0;
    AnswerUpload(Packets(Pattern(512), 128));
    ASSERT_EQ(KRTUpChar(handle_, kAddress, 1, buffer.data(), &length), 0);
    using Calls = std::vector<std::pair<int, int>>;
    // `done` is cumulative and includes the packet just handled. For an upload `expected` is the
    // template length, since the module does not announce how much it will send.
    EXPECT_EQ(log.calls, (Calls{{128, 512}, {256, 512}, {384, 512}, {512, 512}}));
    log.calls.clear();
    Answer(0);
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 1, buffer.data(), 300), 0);
    // For a download `expected` is the caller's length, so the last step is the remaining 44
    // bytes, from 256 to 300.
    EXPECT_EQ(log.calls, (Calls{{128, 300}, {256, 300}, {300, 300}}));

    log.calls.clear();
    // The context is deliberately still valid: it is the null function alone that must switch
    // reporting off.
    KRTSetProgressCallback(nullptr, &log);
    Answer(0);
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 1, buffer.data(), 300), 0);
    EXPECT_TRUE(log.calls.empty());
}

// ---- the file variants ----

class TransferFileTest : public TransferTest {
protected:
    void SetUp() override {
        TransferTest::SetUp();
        // The name of the running test keeps the directories of different tests apart, so the
        // fixed file names inside them cannot clash.
        dir_ =
            std::filesystem::temp_directory_path() /
            ("krt_transfer_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        TransferTest::TearDown();
    }
    std::string PathOf(const char *name) const { return (dir_ / name).string(); }

    // A file that cannot be opened reads as empty, so a comparison with non-empty contents also
    // proves that the file exists. Binary mode matters because the patterns contain byte values
    // that text mode may translate.
    static Bytes ReadAll(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Opening truncates an existing file, so a test can reuse one name for contents of different
    // lengths. The stream closes on return, which puts the bytes on disk before the library opens
    // the file.
    static void WriteAll(const std::string &path, const Bytes &bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }

    std::filesystem::path dir_;
};

TEST_F(TransferFileTest, UploadToAFileHoldsExactlyTheBytesDelivered) {
    const Bytes tmpl = Pattern(512, 2);
    const std::string path = PathOf("t.bin");
    AnswerUpload(Packets(tmpl, 128));
    // The caller passes no length, so the size of the file is the only record of how much arrived.
    EXPECT_EQ(KRTUpChar2File(handle_, kAddress, 1, path.c_str()), 0);
    EXPECT_EQ(ReadAll(path), tmpl);

    // A failed upload creates no file.
    const std::string none = PathOf("none.bin");
    Answer(0x0E);
    EXPECT_EQ(KRTUpChar2File(handle_, kAddress, 1, none.c_str()), 0x0E);
    EXPECT_FALSE(std::filesystem::exists(none));

    // A missing directory: -6, after the upload took place.
    const std::size_t before = Sent().size();
    AnswerUpload(Packets(tmpl, 128));
    EXPECT_EQ(KRTUpChar2File(handle_, kAddress, 1, PathOf("missing/t.bin").c_str()), -6);
    EXPECT_EQ(Sent().size(), before + 1);

    // No path at all: refused before the module is asked.
    EXPECT_EQ(KRTUpChar2File(handle_, kAddress, 1, nullptr), -6);
    EXPECT_EQ(Sent().size(), before + 1);
}

TEST_F(TransferFileTest, TemplatesLongerThanTheUsualScratchBufferFit) {
    // 3000 bytes travel as 23 packets of 128 and an end packet of 56. The length set here also
    // decides how much the download below reads from the file.
    KRTSetCharLen(3000);
    const Bytes tmpl = Pattern(3000, 8);
    const std::string path = PathOf("big.bin");
    AnswerUpload(Packets(tmpl, 128));
    EXPECT_EQ(KRTUpChar2File(handle_, kAddress, 1, path.c_str()), 0);
    EXPECT_EQ(ReadAll(path), tmpl);

    const std::size_t before = Sent().size();
    Answer(0);
    EXPECT_EQ(KRTDownCharFromFile(handle_, kAddress, 1, path.c_str()), 0);
    Bytes sent;
    const std::vector<Bytes> bodies = Sent();
    // SentData would not do here, since the record already holds the upload's command. Index
    // `before` is the download command, and its data packets follow it.
    for (std::size_t i = before + 1; i < bodies.size(); ++i)
        sent.insert(sent.end(), bodies[i].begin() + 3, bodies[i].end());
    EXPECT_EQ(sent, tmpl);
}

TEST_F(TransferFileTest, DownloadFromAFile) {
    struct Case {
        const char *name;
        std::size_t fileBytes;
        int result;
        std::size_t sentBytes;
    };
    // The file must hold at least the template length, 512 here; anything after that is ignored. A
    // short file gives -8 before the command is sent, whereas a file that cannot be opened gives
    // -7 below.
    const Case cases[] = {
        {"511 bytes: too short, nothing sent", 511, -8, 0},
        {"512 bytes", 512, 0, 512},
        {"600 bytes: the first 512", 600, 0, 512},
    };
    for (const Case &c : cases) {
        Fresh();
        FakeModule module(fake_);
        const Bytes contents = Pattern(c.fileBytes, 6);
        const std::string path = PathOf("in.bin");
        WriteAll(path, contents);
        // Queued for the short file too, so that its empty record is due to the refusal and not to
        // a silent module. Fresh() drops the unused answer in the next round.
        module.Queue(AckFrame(0));
        EXPECT_EQ(KRTDownCharFromFile(handle_, kAddress, 3, path.c_str()), c.result) << c.name;
        if (c.sentBytes == 0) {
            EXPECT_TRUE(module.frames().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(Joined(DataPackets(module)), Slice(contents, 0, c.sentBytes)) << c.name;
    }
    EXPECT_EQ(KRTDownCharFromFile(handle_, kAddress, 1, PathOf("absent.bin").c_str()), -7);
    EXPECT_EQ(KRTDownCharFromFile(handle_, kAddress, 1, nullptr), -7);
}

// ---- building blocks of the raw links ----

TEST(TransferBlocks, PackingAndUnpacking) {
    Bytes pixels{0xA7, 0x5F, 0x00, 0xFF, 0x12};
    // Packs in place: A7 5F becomes A5 and 00 FF becomes 0F at the front of the same buffer. The
    // fifth pixel has no partner and is left out.
    transfer::PackPixels(pixels.data(), pixels.size());
    EXPECT_EQ(Slice(pixels, 0, 2), (Bytes{0xA5, 0x0F}));
    Bytes out(5, 0x99);
    const Bytes packed{0xA5, 0x0F};
    transfer::UnpackPixels(packed.data(), out.data(), out.size());
    // The way back restores only the high halves, so A7 returns as A0, and the fifth pixel is set
    // to 0 as in the upload of an odd geometry.
    EXPECT_EQ(out, (Bytes{0xA0, 0x50, 0x00, 0xF0, 0x00}));
}

TEST(TransferBlocks, RowReversalOfTheDefaultGeometry) {
    // Row i filled with i mod 256: the first row to travel holds 31 (row 287), the last 0.
    Bytes image(256 * 288);
    for (std::size_t row = 0; row < 288; ++row)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(row * 256), 256,
                    static_cast<std::uint8_t>(row));
    Bytes reversed(image.size());
    transfer::ReverseRows(image.data(), reversed.data(), 256, 288);
    // Each row is uniform, so this checks the order of the rows only; the order of pixels within a
    // row is covered by the 4 x 3 download above.
    EXPECT_EQ(Slice(reversed, 0, 256), Bytes(256, 31));
    EXPECT_EQ(Slice(reversed, 256 * 287, 256), Bytes(256, 0));
}

TEST(TransferBlocks, RawTemplateDownloadsSendTheCallersBytesThenZeros) {
    const Bytes one{0x5A};
    // The caller owns a single byte here, so the function may read no more than the length it is
    // given; the other 511 bytes must come from its own buffer.
    const auto padded = transfer::PaddedTemplate(one.data(), 1, 512);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded[0], 0x5A);
    EXPECT_EQ(Bytes(padded.get() + 1, padded.get() + 512), Bytes(511, 0));
    const Bytes longer = Pattern(600);
    // A longer template is cut to the size asked for, so the result is 512 bytes in either case.
    const auto cut = transfer::PaddedTemplate(longer.data(), 600, 512);
    EXPECT_EQ(Bytes(cut.get(), cut.get() + 512), Slice(longer, 0, 512));
}

TEST(TransferSettings, TemplateLength) {
    ResetProcessValues();
    int length = 0;
    EXPECT_EQ(KRTGetCharLen(&length), 0);
    EXPECT_EQ(length, 512);
    // The setter stores any value, 0 and negative ones included, and reports success. A length of
    // 0 is refused later, by the upload that uses it.
    for (int value : {0, -5, 768}) {
        EXPECT_EQ(KRTSetCharLen(value), 0);
        EXPECT_EQ(KRTGetCharLen(&length), 0);
        EXPECT_EQ(length, value);
    }
    // A null pointer is accepted and nothing is reported through it.
    EXPECT_EQ(KRTGetCharLen(nullptr), 0);
    // There is no fixture here to clean up, and the 768 left by the loop would otherwise stay in
    // force for the rest of the process.
    ResetProcessValues();
}

}  // namespace
}  // namespace krt::test
