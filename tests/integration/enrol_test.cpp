// SPDX-License-Identifier: MIT
// Enrolment and identification against the simulated module over a real serial line (a
// pseudo-terminal on Linux, a Win32 COM port under wine), through the public API only: the
// commands that capture, enrol, search and manage the template library, and those that
// configure the module, each answered by the module's own model.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "krt.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

// Passed to each addressed command; it shows up on the line as the four 0xFF bytes after 0xEF 0x01
// in the frames that ConfigurationAndSystemCommands expects.
inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

// Gives each test its own simulator and an open handle to it. The helpers that drive a capture
// return the first nonzero code they meet, so a test can compare a refusal with the code it
// expects as well as check for 0.
class Enrolment : public ::testing::Test {
protected:
    void SetUp() override { Restart({}); }

    // The open password is set without a handle, so it outlives the device that was open. Zeroing
    // it here keeps the password test from affecting the open in a later test's SetUp.
    void TearDown() override {
        Close();
        const unsigned char zero[4] = {0, 0, 0, 0};
        KRTSetOpenPassword(zero);
    }

    // May be called repeatedly: clearing the handle makes a second call do nothing, which matters
    // because a test, Restart and TearDown can all close.
    void Close() {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
    }

    // Replaces the running module by one with other settings and opens it again. The handle is
    // closed first, while the simulator it talks to still exists. The function returns void
    // because the ASSERT macros need that.
    void Restart(const SimSettings &settings) {
        Close();
        // Ends the old simulator before the new one starts; the assignment alone would destroy it
        // only afterwards, and two could then run on the same store.
        sim_.reset();
        sim_ = SimHarness::Start(settings);
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
        ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 2, 0), 0);
    }

    // Two captures of `finger` into feature buffers 1 and 2, combined.
    int Register(int finger) {
        sim_->SetFinger(finger);
        for (int buffer = 1; buffer <= 2; ++buffer) {
            if (const int r = KRTGetImage(handle_, kAddress); r != 0) return r;
            if (const int r = KRTGenChar(handle_, kAddress, buffer); r != 0) return r;
        }
        // Works on the two feature buffers just filled; Enrol then stores the result from buffer
        // 1.
        return KRTRegModule(handle_, kAddress);
    }

    int Enrol(int finger, int page) {
        if (const int r = Register(finger); r != 0) return r;
        return KRTStoreChar(handle_, kAddress, 1, page);
    }

    // A capture of `finger` into feature buffer 1.
    int Probe(int finger) {
        sim_->SetFinger(finger);
        if (const int r = KRTGetImage(handle_, kAddress); r != 0) return r;
        return KRTGenChar(handle_, kAddress, 1);
    }

    // Lists the occupied pages in ascending order, one bit for each page and 256 pages to a block.
    // Page 300 is block 1, bit 44, which is bit 4 of table byte 5.
    std::vector<int> StoredPages(int blocks) {
        std::vector<int> pages;
        for (int block = 0; block < blocks; ++block) {
            unsigned char table[32] = {};
            EXPECT_EQ(KRTReadIndexTable(handle_, kAddress, block, table), 0) << block;
            for (int bit = 0; bit < 256; ++bit)
                if ((table[bit / 8] >> (bit % 8) & 1) != 0) pages.push_back(block * 256 + bit);
        }
        return pages;
    }

    std::unique_ptr<SimHarness> sim_;
    DeviceHandle *handle_ = nullptr;
};

TEST_F(Enrolment, EnrolIdentifyRejectAndDelete) {
    ASSERT_EQ(KRTEmpty(handle_, kAddress), 0);
    // The two pages are chosen to fall in different index blocks: 7 in block 0 and 300 in block 1.
    ASSERT_EQ(Enrol(3, 7), 0);
    ASSERT_EQ(Enrol(4, 300), 0);

    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(StoredPages(4), (std::vector<int>{7, 300}));

    for (auto search : {KRTSearch, KRTHighSpeedSearch}) {
        // Captured anew for each search function, so neither round depends on what the other left
        // in buffer 1.
        ASSERT_EQ(Probe(3), 0);
        int page = -1;
        int score = -1;
        EXPECT_EQ(search(handle_, kAddress, 1, 0, 1000, &page, &score), 0);
        EXPECT_EQ(page, 7);
        EXPECT_GE(score, 70);  // a genuine finger scores high
        EXPECT_LE(score, 100);
    }

    ASSERT_EQ(Probe(5), 0);  // a finger never enrolled
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 9);
    EXPECT_EQ(score, 0);

    // Features against a template: the same finger matches, another does not.
    ASSERT_EQ(KRTLoadChar(handle_, kAddress, 2, 300), 0);
    // Probe writes only buffer 1, so the template of finger 4 loaded into buffer 2 stays there for
    // both matches.
    ASSERT_EQ(Probe(4), 0);
    int matchScore = -1;
    EXPECT_EQ(KRTMatch(handle_, kAddress, &matchScore), 0);
    EXPECT_GT(matchScore, 100);
    ASSERT_EQ(Probe(3), 0);
    EXPECT_EQ(KRTMatch(handle_, kAddress, &matchScore), 8);
    EXPECT_LT(matchScore, 100);

    EXPECT_EQ(KRTDelChar(handle_, kAddress, 7, 1), 0);
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(Probe(3), 0);
    // The deleted finger is now unknown, while page 300 must remain, which shows that a count of 1
    // removes just the page named.
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 9);
    EXPECT_EQ(StoredPages(4), (std::vector<int>{300}));
}

TEST_F(Enrolment, ModuleRefusalsComeBackAsTheirCodes) {
    // Register stops at its first KRTGetImage, so no image exists for the next call either.
    EXPECT_EQ(Register(0), 2);                          // no finger on the sensor
    EXPECT_EQ(KRTGenChar(handle_, kAddress, 1), 0x15);  // no image to generate from
    ASSERT_EQ(Probe(3), 0);
    // Spelled out because Probe fills only buffer 1: finger 3 stays there while finger 6 goes into
    // buffer 2.
    sim_->SetFinger(6);
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    ASSERT_EQ(KRTGenChar(handle_, kAddress, 2), 0);
    EXPECT_EQ(KRTRegModule(handle_, kAddress), 10);             // two different fingers
    EXPECT_EQ(KRTStoreChar(handle_, kAddress, 1, 1000), 0x0B);  // beyond the 1000 pages
    EXPECT_EQ(KRTLoadChar(handle_, kAddress, 1, 999), 0x0C);    // an empty page
    // Page 999 exists, but a run of two from there would reach page 1000, one past the end.
    EXPECT_EQ(KRTDelChar(handle_, kAddress, 999, 2), 0x0B);
    // Blocks 0 to 3 already cover pages 0 to 1023, so block 4 starts beyond the library.
    EXPECT_EQ(KRTReadIndexTable(handle_, kAddress, 4, std::vector<unsigned char>(32).data()), 0x0B);
}

TEST_F(Enrolment, ThePlus30ModuleStoresAndClearsItsFlagUnderTheSameCode) {
    SimSettings settings;
    settings.plus30 = true;
    Restart(settings);
    ASSERT_EQ(Enrol(2, 12), 0);                        // the store goes out as 0x36 with its page
    EXPECT_EQ(KRTClearT7nFLAG(handle_, kAddress), 0);  // 0x36 alone
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    // Still one template: the bare 0x36 was not taken for another store.
    EXPECT_EQ(count, 1);
    ASSERT_EQ(Probe(2), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 100, &page, &score), 0);
    EXPECT_EQ(page, 12);
    EXPECT_EQ(KRTSleep(handle_, kAddress), 0);
    EXPECT_EQ(KRTBurnCode(handle_, kAddress, 1, 1, 0), 0);  // the module answers 240
}

TEST_F(Enrolment, AnEnrolmentSurvivesARestartOfTheModule) {
    SimSettings settings;
    settings.store = "enrol-test";
    // Starts from an empty library, so that a file left by an earlier run cannot alter the counts.
    settings.freshStore = true;
    settings.pages = 300;
    Restart(settings);
    // With 300 pages, 299 is the last valid one, so the edge of the library is stored and read
    // back too.
    ASSERT_EQ(Enrol(9, 299), 0);

    // The same store name without the fresh start makes the new simulator read what the previous
    // one kept.
    settings.freshStore = false;
    Restart(settings);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(Probe(9), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 300, &page, &score), 0);
    EXPECT_EQ(page, 299);
    EXPECT_EQ(StoredPages(2), (std::vector<int>{299}));

    // Leave no file behind.
    settings.freshStore = true;
    Restart(settings);
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST_F(Enrolment, ConfigurationAndSystemCommands) {
    EXPECT_EQ(KRTSetBLS(handle_, kAddress, 12, 3, 1), 0);
    EXPECT_EQ(KRTSetPacketSize(handle_, kAddress, 4), 0x1B);  // the module refuses the code
    EXPECT_EQ(KRTSetSecurLevel(handle_, kAddress, 9), 0x1B);

    unsigned char note[32];
    // Values 0 to 93, different at each position, so a shifted or swapped byte would show in the
    // comparison.
    for (int i = 0; i < 32; ++i) note[i] = static_cast<unsigned char>(i * 3);
    EXPECT_EQ(KRTWriteInfo(handle_, kAddress, 5, note), 0);
    unsigned char back[32] = {};
    EXPECT_EQ(KRTReadInfo(handle_, kAddress, 5, back), 0);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 32),
              std::vector<unsigned char>(note, note + 32));
    EXPECT_EQ(KRTReadInfo(handle_, kAddress, 16, back), 0x1C);

    unsigned char random[KRT_RANDOM_DATA_MAX];
    // A known fill lets the check below tell untouched bytes from written ones.
    std::fill(std::begin(random), std::end(random), 0xEE);
    EXPECT_EQ(KRTGetRandomData(handle_, kAddress, random), 0);
    // The module hands out four bytes; nothing beyond them is written.
    EXPECT_EQ(std::vector<unsigned char>(random + 4, random + KRT_RANDOM_DATA_MAX),
              std::vector<unsigned char>(KRT_RANDOM_DATA_MAX - 4, 0xEE));

    // Drops the bytes recorded so far, so that the comparison below sees only the frames of the
    // next call.
    sim_->ClearRecords();
    EXPECT_EQ(KRTSetledsound(handle_, kAddress, 0x80, 0x00, 0x80, 0x80, 2), 0);
    // The six user-defined commands of the two steps, in order.
    std::vector<std::uint8_t> expected;
    const std::uint8_t steps[6][2] = {{4, 0}, {3, 1}, {5, 1}, {4, 1}, {3, 1}, {5, 0}};
    for (const auto &step : steps) {
        // The length 5 counts the command 0x1E, two step bytes and two checksum bytes. The
        // checksum adds everything from the identifier 0x01 on: for step {4, 0} it is 0x24 + 4 =
        // 0x28. The largest sum here is 0x2A, so its high byte stays 0.
        const std::uint8_t frame[] = {
            0xEF,    0x01,
            0xFF,    0xFF,
            0xFF,    0xFF,
            0x01,    0x00,
            0x05,    0x1E,
            step[0], step[1],
            0x00,    static_cast<std::uint8_t>(0x01 + 0x05 + 0x1E + step[0] + step[1])};
        expected.insert(expected.end(), std::begin(frame), std::end(frame));
    }
    // Comparing the whole byte stream checks content and order at once, and that nothing else was
    // sent.
    EXPECT_EQ(sim_->RawReceived(), expected);
    EXPECT_EQ(KRTDoUserDefine(handle_, kAddress, 4, 1), 0);
    EXPECT_EQ(KRTClearT7nFLAG(handle_, kAddress), 0);
    EXPECT_EQ(KRTBurnCode(handle_, kAddress, 0, 0, 0), -2);
    EXPECT_EQ(KRTBurnCode(handle_, kAddress, 0, 1, 0), 0);
    EXPECT_EQ(KRTSleep(handle_, kAddress), 0);
}

TEST_F(Enrolment, ANewPasswordGuardsTheNextOpen) {
    const unsigned char password[4] = {0x11, 0x22, 0x33, 0x44};
    ASSERT_EQ(KRTSetPwd(handle_, kAddress, password), 0);
    unsigned char check[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(KRTVfyPwd(handle_, kAddress, check), 0);
    // Only the handle is closed, not the simulator: Restart would bring up a new module without
    // the password just set.
    Close();
    // Must come before the open, which takes no password argument of its own.
    ASSERT_EQ(KRTSetOpenPassword(password), 0);
    EXPECT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), 12, 0, 0), 0);
}

}  // namespace
}  // namespace krt::test
