// SPDX-License-Identifier: MIT
// The simulated module on its own, fed frames directly: the fingers and their scores, the
// two code sets and the shared 0x36, the template library and its file, and the registers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fingers.h"
#include "module.h"
#include "template_store.h"

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Splits a reply payload into its first byte and the rest, so that a test can check the
// confirmation code apart from the data. The code is an int because -1 lies outside the byte range
// 0..255 and cannot be mistaken for a real answer. Send also gives -1 when the reply does not
// decode or its payload is empty.
struct Answer {
    int code = -1;  // -1: no answer
    Bytes data;
};

// Sends one command frame to the module and takes its single answer apart.
Answer Send(Module &module, const Bytes &payload) {
    Frame frame;
    frame.address = 0xFFFFFFFF;
    frame.pid = 0x01;
    frame.payload = payload;
    const auto replies = module.Handle(frame);
    if (replies.empty()) return {};
    EXPECT_EQ(replies.size(), 1u);
    FrameReader reader;
    std::optional<Frame> reply;
    // Each byte overwrites the result, so a frame is left here only if it is completed by exactly
    // the last byte. A reply with bytes behind its frame would end as no value.
    for (std::uint8_t byte : replies[0]) reply = reader.Feed(byte);
    EXPECT_TRUE(reply.has_value());
    // The EXPECT above does not stop the function, so the dereferences below need this guard.
    if (!reply || reply->payload.empty()) return {};
    EXPECT_EQ(reply->pid, 0x07);
    return {reply->payload[0], Bytes(reply->payload.begin() + 1, reply->payload.end())};
}

// Reads a high byte and then a low byte: 0x01 0x04 gives 1 * 256 + 4 = 260. The caller must know
// that data holds at least at + 2 bytes, as nothing is checked here.
int U16(const Bytes &data, std::size_t at) {
    return data[at] * 256 + data[at + 1];
}

// Each template is built from captures 1 and 2 and probed with capture 9, which had no part in it.
// All 12 x 12 pairs are scored: 12 of the same finger must pass 250 and 132 of different fingers
// must stay below 60, which leaves a wide band between them for a threshold.
TEST(SimFingers, SameFingerScoresHighAnotherLow) {
    constexpr int kFingers = 12;
    std::vector<Features> templates;
    for (int finger = 1; finger <= kFingers; ++finger) {
        int reliable = 0;
        const Features a = ExtractFeatures(FingerImage(finger, 1), &reliable);
        EXPECT_GT(reliable, 1000) << finger;
        const Features b = ExtractFeatures(FingerImage(finger, 2), nullptr);
        EXPECT_GT(MatchScore(a, b), 250) << finger;
        templates.push_back(Combine(a, b));
    }
    for (int finger = 1; finger <= kFingers; ++finger) {
        const Features probe = ExtractFeatures(FingerImage(finger, 9), nullptr);
        for (int other = 1; other <= kFingers; ++other) {
            // Fingers count from 1 and the vector from 0, hence the minus one.
            const int score = MatchScore(templates[static_cast<std::size_t>(other - 1)], probe);
            if (other == finger) {
                EXPECT_GT(score, 250) << finger;
            } else {
                EXPECT_LT(score, 60) << finger << " against " << other;
            }
        }
    }
}

TEST(SimFingers, ImagesAreDeterministicAndCapturesDiffer) {
    EXPECT_EQ(FingerImage(4, 1), FingerImage(4, 1));
    EXPECT_NE(FingerImage(4, 1), FingerImage(4, 2));
    EXPECT_EQ(FingerImage(4, 1).size(), static_cast<std::size_t>(kImageBytes));
    // Starting at -1 makes the 0 below prove that the count was written, not merely left as it
    // was.
    int reliable = -1;
    ExtractFeatures(BlankImage(), &reliable);
    EXPECT_EQ(reliable, 0);
}

class SimModule : public ::testing::Test {
protected:
    // With 300 pages the highest page number, 299, needs both page bytes, and the second
    // index-table block is only partly in use (pages 256..299).
    static ModuleOptions Options(CodeSet set = CodeSet::Base) {
        ModuleOptions options;
        options.codeSet = set;
        options.pages = 300;
        return options;
    }

    // Capture and feature generation into `buffer` with `finger` on the sensor.
    void Generate(Module &m, int finger, std::uint8_t buffer, std::uint8_t offset = 0) {
        // The finger is set before the capture because the captured image depends on it. The
        // offset moves the command codes to the other set, so 0x01 becomes 0x31 with an offset of
        // 0x30. A failed ASSERT here leaves only this helper, not the test that called it.
        m.options().finger = finger;
        ASSERT_EQ(Send(m, {static_cast<std::uint8_t>(0x01 + offset)}).code, 0);
        ASSERT_EQ(Send(m, {static_cast<std::uint8_t>(0x02 + offset), buffer}).code, 0);
    }

    // Fills buffers 1 and 2 from the same finger, combines them and stores buffer 1. The order
    // matters: combining needs both buffers filled, and storing needs the combined template. The
    // page goes out high byte first, so 260 becomes 0x01 0x04.
    void Enrol(Module &m, int finger, int page, std::uint8_t offset = 0) {
        Generate(m, finger, 1, offset);
        Generate(m, finger, 2, offset);
        ASSERT_EQ(Send(m, {static_cast<std::uint8_t>(0x05 + offset)}).code, 0);
        ASSERT_EQ(Send(m, {static_cast<std::uint8_t>(0x06 + offset), 1,
                           static_cast<std::uint8_t>(page >> 8), static_cast<std::uint8_t>(page)})
                      .code,
                  0);
    }
};

TEST_F(SimModule, EnrolSearchAndMatch) {
    Module m(Options());
    Enrol(m, 3, 260);
    EXPECT_EQ(Send(m, {0x1D}).data, (Bytes{0x00, 0x01}));

    Generate(m, 3, 1);
    // Searches with buffer 1 from page 0 over 0x012C = 300 pages, that is 0..299. The shorter run
    // further down has 0x0104 = 260 pages and ends at 259, one short of the stored page.
    Answer found = Send(m, {0x04, 1, 0x00, 0x00, 0x01, 0x2C});
    EXPECT_EQ(found.code, 0);
    EXPECT_EQ(U16(found.data, 0), 260);
    EXPECT_GT(U16(found.data, 2), m.Threshold());
    EXPECT_EQ(Send(m, {0x1B, 1, 0x00, 0x00, 0x01, 0x2C}).code, 0);
    // The run of pages searched must hold the page.
    EXPECT_EQ(Send(m, {0x04, 1, 0x00, 0x00, 0x01, 0x04}).code, kNotFound);

    // Only buffer 1 is overwritten, which the match below relies on.
    Generate(m, 8, 1);
    const Answer other = Send(m, {0x04, 1, 0x00, 0x00, 0x01, 0x2C});
    EXPECT_EQ(other.code, kNotFound);
    // A search without a hit still carries its four data bytes, page and score, both zero.
    EXPECT_EQ(other.data, (Bytes{0, 0, 0, 0}));

    // Buffer 2 still holds finger 3's template: finger 8 does not match it.
    const Answer match = Send(m, {0x03});
    EXPECT_EQ(match.code, kNoMatch);
    // The score is sent along with the refusal too.
    EXPECT_LT(U16(match.data, 0), m.Threshold());
    // Two different fingers cannot be combined.
    EXPECT_EQ(Send(m, {0x05}).code, kCombineFailed);
}

TEST_F(SimModule, CaptureAndGenerationFailures) {
    Module m(Options());
    EXPECT_EQ(Send(m, {0x02, 1}).code, kNoValidImage);  // nothing captured yet
    m.options().finger = 0;
    EXPECT_EQ(Send(m, {0x01}).code, kNoFinger);
    // A failed capture leaves no image to generate from.
    EXPECT_EQ(Send(m, {0x02, 1}).code, kNoValidImage);
    m.options().finger = 2;
    EXPECT_EQ(Send(m, {0x01}).code, 0);
    // The refused buffer number does not use up the image: the next command generates from the
    // same capture.
    EXPECT_EQ(Send(m, {0x02, 4}).code, kPacketError);  // buffers are 1..3
    EXPECT_EQ(Send(m, {0x02, 3}).code, 0);
}

TEST_F(SimModule, LibraryPagesIndexTableDeleteAndEmpty) {
    Module m(Options());
    // The pages sit at the edges of the index table: the first page, one in the second byte, the
    // first of the second block and the last of the library.
    for (int page : {0, 9, 256, 299}) Enrol(m, 5, page);
    EXPECT_EQ(Send(m, {0x1D}).data, (Bytes{0x00, 0x04}));

    // A block has one bit for each of 256 pages, lowest bit first. Page 0 is bit 0 of byte 0
    // (0x01), and page 9 = 8 + 1 is bit 1 of byte 1 (0x02).
    Bytes block0(32, 0);
    block0[0] = 0x01;
    block0[1] = 0x02;
    EXPECT_EQ(Send(m, {0x1F, 0}).data, block0);
    Bytes block1(32, 0);
    block1[0] = 0x01;  // page 256
    // 43 = 5 * 8 + 3, so bit 3 of byte 5.
    block1[5] = 0x08;  // page 299 = 256 + 43
    EXPECT_EQ(Send(m, {0x1F, 1}).data, block1);
    EXPECT_EQ(Send(m, {0x1F, 2}).code, kPageOutOfRange);

    EXPECT_EQ(Send(m, {0x06, 1, 0x01, 0x2C}).code, kPageOutOfRange);  // page 300
    EXPECT_EQ(Send(m, {0x07, 2, 0x00, 0x01}).code, kEmptyPage);
    EXPECT_EQ(Send(m, {0x07, 2, 0x00, 0x09}).code, 0);
    // A run that passes the end is refused whole: pages 256 and 299 lie within it and are still
    // counted below.
    EXPECT_EQ(Send(m, {0x0C, 0x00, 0x00, 0x01, 0x2D}).code, kPageOutOfRange);  // 0..300
    EXPECT_EQ(Send(m, {0x0C, 0x00, 0x00, 0x00, 0x0A}).code, 0);                // 0..9
    EXPECT_EQ(Send(m, {0x1D}).data, (Bytes{0x00, 0x02}));
    EXPECT_EQ(Send(m, {0x0D}).code, 0);
    EXPECT_EQ(Send(m, {0x1D}).data, (Bytes{0x00, 0x00}));
}

// Store is 0x06, and 0x06 + 0x30 gives 0x36, the code that also clears the flag. The module tells
// them apart by whether parameters follow, so both counters are checked after each use: a store
// must not count as a clear, nor a clear change the library.
TEST_F(SimModule, InThePlus30SetCode0x36IsStoreWithAPageAndFlagClearingWithout) {
    Module m(Options(CodeSet::Plus30));
    Enrol(m, 6, 12, 0x30);  // the store goes out as 0x36 01 00 0C
    EXPECT_EQ(m.store().Count(), 1);
    EXPECT_EQ(m.flagClears(), 0);
    EXPECT_EQ(Send(m, {0x36}).code, 0);
    EXPECT_EQ(m.flagClears(), 1);
    EXPECT_EQ(m.store().Count(), 1);
    // Base codes are not answered in this set; 0x63 is sleep, 0x4A the first burn step.
    EXPECT_EQ(Send(m, {0x1D}).code, -1);
    EXPECT_EQ(Send(m, {0x63}).code, 0);
    EXPECT_EQ(m.sleeps(), 1);
    EXPECT_EQ(Send(m, {0x4A, 1}).code, 0);
    EXPECT_EQ(Send(m, {0x7A, 1}).code, kBurnDone);

    // A fresh module, so that the burn step taken above cannot count for this one.
    Module base(Options());
    EXPECT_EQ(Send(base, {0x36}).code, 0);
    EXPECT_EQ(base.flagClears(), 1);
    EXPECT_EQ(Send(base, {0x4A, 1}).code, kBurnFailed);  // no first step before it
}

TEST_F(SimModule, RegistersPasswordNotepadRandomAndUserDefined) {
    Module m(Options());
    EXPECT_EQ(Send(m, {0x0E, 6, 3}).code, 0);
    EXPECT_EQ(m.PacketSize(), 256);
    // A refused value must leave the register alone, hence the second look at the packet size.
    EXPECT_EQ(Send(m, {0x0E, 6, 4}).code, kBadRegisterValue);
    EXPECT_EQ(m.PacketSize(), 256);
    EXPECT_EQ(Send(m, {0x0E, 5, 1}).code, 0);
    EXPECT_EQ(m.Threshold(), 60);
    EXPECT_EQ(Send(m, {0x0E, 7, 1}).code, kBadRegister);

    // The same four bytes are wrong before 0x12 sets them as the password and right afterwards.
    EXPECT_EQ(Send(m, {0x13, 1, 2, 3, 4}).code, kWrongPassword);
    EXPECT_EQ(Send(m, {0x12, 1, 2, 3, 4}).code, 0);
    EXPECT_EQ(Send(m, {0x13, 1, 2, 3, 4}).code, 0);

    Bytes write{0x18, 15};
    for (int i = 0; i < 32; ++i) write.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(Send(m, write).code, 0);
    // The first two bytes of the write are the command and the page, so the comparison starts
    // behind them. Page 15 is the last one, as 16 is refused.
    EXPECT_EQ(Send(m, {0x19, 15}).data, Bytes(write.begin() + 2, write.end()));
    EXPECT_EQ(Send(m, {0x19, 16}).code, kBadNotepadPage);
    EXPECT_EQ(Send(m, {0x18, 1, 2}).code, kPacketError);

    const Answer a = Send(m, {0x14});
    const Answer b = Send(m, {0x14});
    EXPECT_EQ(a.data.size(), static_cast<std::size_t>(kRandomBytes));
    EXPECT_NE(a.data, b.data);

    EXPECT_EQ(Send(m, {0x1E, 4, 0}).code, 0);
    EXPECT_EQ(Send(m, {0x1E, 5, 1}).code, 0);
    EXPECT_EQ(m.userDefined(), (std::vector<std::pair<int, int>>{{4, 0}, {5, 1}}));
}

class SimStoreFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name is part of the path, so tests of this fixture do not share a file, and a
        // leftover from an earlier run is removed first.
        path_ = ::testing::TempDir() + "krt_sim_store_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::remove(path_.c_str());
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // Gives an empty string for a missing file as well, since a stream that did not open yields no
    // characters.
    std::string Contents() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    std::string path_;
};

TEST_F(SimStoreFile, LibrarySurvivesARestart) {
    Features features(kFeatureBytes);
    // The values count up and wrap at 256, so bytes that came back shifted or out of order would
    // show.
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = static_cast<std::uint8_t>(i);
    {
        TemplateStore store(100);
        std::string error;
        ASSERT_TRUE(store.Attach(path_, &error)) << error;
        EXPECT_TRUE(store.Store(42, features));
        EXPECT_TRUE(store.Store(7, features));
        // Deleting after storing checks that a removal reaches the file too, not just additions.
        EXPECT_TRUE(store.Delete(7, 1));
    }
    TemplateStore again(100);
    std::string error;
    ASSERT_TRUE(again.Attach(path_, &error)) << error;
    EXPECT_EQ(again.Count(), 1);
    ASSERT_NE(again.At(42), nullptr);
    EXPECT_EQ(*again.At(42), features);

    // A module with fewer pages than the file holds refuses it and leaves it as it is.
    const std::string before = Contents();
    // 40 pages are 0..39, so the template in page 42 has no place.
    TemplateStore small(40);
    EXPECT_FALSE(small.Attach(path_, &error));
    EXPECT_NE(error.find("page 42"), std::string::npos) << error;
    EXPECT_EQ(small.Count(), 0);
    EXPECT_TRUE(small.Store(1, features));  // held in memory only
    EXPECT_EQ(Contents(), before);
}

TEST_F(SimStoreFile, ForeignOrDamagedFilesAreRefusedAndKept) {
    const std::string damaged[] = {
        "not a library at all",
        std::string("KRTSIMLB\x01\x00\x00\x00\x00\x02\x00\x00\x01\x00\x00\x00", 20),  // cut short
    };
    for (const std::string &contents : damaged) {
        {
            // The inner block closes the stream, so the contents are on file before the module
            // reads them.
            std::ofstream file(path_, std::ios::binary | std::ios::trunc);
            file << contents;
        }
        ModuleOptions options;
        options.storePath = path_;
        Module m(options);
        EXPECT_FALSE(m.storeError().empty());
        Frame empty;
        empty.pid = 0x01;
        // Emptying the library is a change that would be written to an attached file. The bytes
        // staying the same shows that the refused file is not written to.
        empty.payload = {0x0D};
        m.Handle(empty);
        EXPECT_EQ(Contents(), contents);
    }
}

TEST_F(SimStoreFile, AMissingFileStartsEmptyAndIsCreatedAtTheFirstChange) {
    ModuleOptions options;
    options.storePath = path_;
    Module m(options);
    EXPECT_TRUE(m.storeError().empty()) << m.storeError();
    EXPECT_TRUE(Contents().empty());
    m.options().finger = 1;
    Send(m, {0x01});
    Send(m, {0x02, 1});
    EXPECT_EQ(Send(m, {0x06, 1, 0x00, 0x05}).code, 0);
    // The first module is still alive here, so the template must have been written when it was
    // stored and not at destruction.
    Module restarted(options);
    EXPECT_TRUE(restarted.store().Has(5));

    ModuleOptions nowhere;
    // Unlike a missing file, a missing directory is reported as an error at once.
    nowhere.storePath = "/nonexistent-dir/krt/store";
    EXPECT_FALSE(Module(nowhere).storeError().empty());
}

}  // namespace
}  // namespace krt::sim
