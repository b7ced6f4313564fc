// SPDX-License-Identifier: MIT
// Bulk transfers against the simulated module over a real serial line (a pseudo-terminal on
// Linux, a Win32 COM port under wine), through the public API only: templates round trips
// through the module's library, a downloaded template found by a search, image round trips
// at several packet sizes and baud rates, the information page, the template files, and the
// faults of a data phase.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Fault;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kTemplateBytes = 512;
inline constexpr int kWidth = 256;
inline constexpr int kHeight = 288;
inline constexpr int kPixels = kWidth * kHeight;

Fault DataFault(Fault::Kind kind, int count, Bytes bytes = {}) {
    Fault fault;
    fault.kind = kind;
    fault.count = count;
    fault.bytes = std::move(bytes);
    return fault;
}

// Row i of the result is row height - 1 - i of `image`: what KRTDownImage undoes.
Bytes ReversedRows(const Bytes &image) {
    Bytes out(image.size());
    for (int row = 0; row < kHeight; ++row)
        std::copy_n(image.begin() + (kHeight - 1 - row) * kWidth, kWidth,
                    out.begin() + row * kWidth);
    return out;
}

class Transfers : public ::testing::Test {
protected:
    void SetUp() override { Restart({}, 12); }

    void TearDown() override {
        Close();
        KRTSetProgressCallback(nullptr, nullptr);
    }

    void Close() {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        handle_ = nullptr;
    }

    void Restart(const SimSettings &settings, int baudMultiplier) {
        Close();
        sim_.reset();
        sim_ = SimHarness::Start(settings);
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
        ASSERT_EQ(KRTOpenDeviceEx(&handle_, DEVICE_COM, sim_->ComPort(), baudMultiplier, 2, 0), 0);
    }

    // Two captures of `finger` combined into feature buffers 1 and 2.
    void Register(int finger) {
        sim_->SetFinger(finger);
        for (int buffer = 1; buffer <= 2; ++buffer) {
            ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
            ASSERT_EQ(KRTGenChar(handle_, kAddress, buffer), 0);
        }
        ASSERT_EQ(KRTRegModule(handle_, kAddress), 0);
    }

    Bytes UpChar(int buffer) {
        Bytes data(kTemplateBytes);
        int length = -1;
        EXPECT_EQ(KRTUpChar(handle_, kAddress, buffer, data.data(), &length), 0);
        EXPECT_EQ(length, kTemplateBytes);
        return data;
    }

    std::unique_ptr<SimHarness> sim_;
    DeviceHandle *handle_ = nullptr;
};

// KRT_SOAK=1 in the environment asks for the long forms of the round-trip loops.
bool SoakRequested() {
    const char *soak = std::getenv("KRT_SOAK");
    return soak != nullptr && std::string(soak) == "1";
}

TEST_F(Transfers, TemplateRoundTripsThroughTheLibrary) {
    Register(4);
    const Bytes original = UpChar(1);
    // Up, down, store, load, up again, each time with other bytes and another page, so that a
    // byte lost or moved anywhere on the way shows. Packing does not depend on the page, so a
    // few trips over the first, last and middle pages find what a thousand do; the soak runs
    // through every page.
    const std::vector<int> fewPages = {0, 1, 255, 256, 500, 998, 999};
    const int trips = SoakRequested() ? 1000 : static_cast<int>(fewPages.size());
    for (int i = 0; i < trips; ++i) {
        Bytes sent = original;
        for (std::size_t b = 0; b < sent.size(); ++b)
            sent[b] = static_cast<std::uint8_t>(sent[b] ^ (i + b * 3));
        const int page = SoakRequested() ? i : fewPages[static_cast<std::size_t>(i)];
        ASSERT_EQ(KRTDownChar(handle_, kAddress, 2, sent.data(), kTemplateBytes), 0) << i;
        ASSERT_EQ(KRTStoreChar(handle_, kAddress, 2, page), 0) << i;
        ASSERT_EQ(KRTLoadChar(handle_, kAddress, 3, page), 0) << i;
        const Bytes back = UpChar(3);
        ASSERT_EQ(back, sent) << "round trip " << i;
    }
}

TEST_F(Transfers, ADownloadedTemplateIsFoundByASearch) {
    Register(6);
    const Bytes tmpl = UpChar(1);
    ASSERT_EQ(KRTEmpty(handle_, kAddress), 0);
    // Another finger's template fills the buffers, so only the download can bring finger 6 back.
    Register(9);
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 2, tmpl.data(), kTemplateBytes), 0);
    ASSERT_EQ(KRTStoreChar(handle_, kAddress, 2, 77), 0);
    sim_->SetFinger(6);
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    ASSERT_EQ(KRTGenChar(handle_, kAddress, 1), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 0);
    EXPECT_EQ(page, 77);
    EXPECT_GT(score, 0);
}

// Image round trips over packet sizes and baud rates. The pauses a serial image download must
// make after each packet (8 ms of idle line up to 128 bytes, 20 ms above, each after the
// packet's own time on the line) take most of the time: 19 s an image in 32-byte packets at
// 57600, 3 to 9 s in the others. Each line of the table is a test of its
// own, so that they can run side by side. One trip a line finds a fault of the packing, which
// does not depend on the image sent; the soak (KRT_SOAK=1) makes 20 trips in all.
struct ImageTrips {
    int baudMultiplier;
    int packetCode;
    int trips;      // in the soak; one otherwise
    int firstTrip;  // numbers the trips across the table, so that every one sends other pixels
};

class ImageRoundTrips : public Transfers, public ::testing::WithParamInterface<ImageTrips> {};

TEST_P(ImageRoundTrips, ZeroBytesChangedAfterTheFourBitReduction) {
    const ImageTrips c = GetParam();
    Restart({}, c.baudMultiplier);
    ASSERT_EQ(KRTSetPacketSize(handle_, kAddress, c.packetCode), 0);
    const int trips = SoakRequested() ? c.trips : 1;
    for (int trip = c.firstTrip; trip < c.firstTrip + trips; ++trip) {
        // Every grey value in every position over the trips, and rows that differ.
        Bytes image(kPixels);
        for (int i = 0; i < kPixels; ++i)
            image[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(i * 7 + i / kWidth * 13 + trip * 29);
        // Sent as a BMP would hold it (last row first), so it arrives in the module's order.
        const Bytes sent = ReversedRows(image);
        ASSERT_EQ(KRTDownImage(handle_, kAddress, sent.data(), kPixels), 0) << trip;
        Bytes back(kPixels, 0x01);
        int size = -1;
        ASSERT_EQ(KRTUpImage(handle_, kAddress, back.data(), &size), 0) << trip;
        EXPECT_EQ(size, kPixels);
        Bytes reduced = image;
        for (std::uint8_t &p : reduced) p &= 0xF0;
        ASSERT_EQ(back, reduced) << "round trip " << trip;
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, ImageRoundTrips,
                         ::testing::Values(ImageTrips{6, 0, 1, 0}, ImageTrips{12, 1, 2, 1},
                                           ImageTrips{12, 2, 6, 3}, ImageTrips{96, 3, 6, 9},
                                           ImageTrips{96, 2, 5, 15}),
                         [](const ::testing::TestParamInfo<ImageTrips> &param) {
                             return "Baud" + std::to_string(param.param.baudMultiplier * 9600) +
                                    "Packets" + std::to_string(32 << param.param.packetCode);
                         });

// At the line's own pace a download outruns the line: the host writes faster than the module
// takes the bytes, and must lose none of them on the way. Nor can the round trip beat the
// wire: 11 bit times for every byte of both transfers (the command, its acknowledgement and
// 288 packets of 139 bytes each way), plus the download's 8 ms of idle line after each of its
// 287 data packets.
TEST_F(Transfers, PacedImageRoundTripAt57600Baud) {
    SimSettings paced;
    paced.pace = true;
    Restart(paced, 6);
    Bytes image(kPixels);
    for (int i = 0; i < kPixels; ++i)
        image[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 5 + i / kWidth);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(KRTDownImage(handle_, kAddress, ReversedRows(image).data(), kPixels), 0);
    Bytes back(kPixels);
    int size = 0;
    ASSERT_EQ(KRTUpImage(handle_, kAddress, back.data(), &size), 0);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (std::uint8_t &p : image) p &= 0xF0;
    EXPECT_EQ(back, image);
    const double wireMs = 2 * (12 + 12 + 288 * 139) * 11 * 1000.0 / 57600 + 287 * 8.0;
    EXPECT_GE(ms, 0.98 * wireMs);
}

// The pauses of an image download are idle line: after every data packet the module gets
// the whole pause (8 ms, 20 ms above 128-byte packets) with nothing on the line, counted from
// when the packet has left it, however fast the line; the simulator, pacing the bytes, tells
// how long the line from the host stayed idle. A small geometry keeps the downloads short:
// 64 x 40 pixels, 1280 packed bytes, 9 data packets of 128 bytes (4 of 256) and an end packet.
struct PauseCase {
    int baudMultiplier;
    int packetCode;  // 2: 128 bytes, 3: 256 bytes
    std::size_t dataPackets;
    double pauseMs;
};

// How much of a pause the measurement may miss. The simulator's line starts when its thread
// wakes for a packet, so on a loaded machine a wake-up that comes late shortens the gap after
// that packet, and lengthens the one before it, by as much: single gaps vary, their mean and
// median hardly.
inline constexpr double kPauseSlackMs = 0.5;

// The idle gaps of a download of `dataPackets` data packets, once the module has seen them
// all: before the command, after the acknowledgement, then one after each data packet; at
// most 5 s.
std::vector<double> DownloadGaps(SimHarness &sim, std::size_t dataPackets) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<double> gaps = sim.IdleGapsMs();
    while (gaps.size() < dataPackets + 2 && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gaps = sim.IdleGapsMs();
    }
    return gaps;
}

TEST_F(Transfers, EveryDataPacketOfAnImageDownloadIsFollowedByTheWholePauseOfIdleLine) {
    const PauseCase cases[] = {
        {12, 2, 9, 8.0},   // 115200: a packet takes 13 ms on the wire, longer than the pause
        {96, 2, 9, 8.0},   // 921600: 1.7 ms
        {96, 3, 4, 20.0},  // 256-byte packets
    };
    // The geometry comes back however the test ends.
    struct Geometry {
        Geometry() {
            KRTGetIMGLen(&width, &height);
            KRTSetIMGLen(64, 40);
        }
        ~Geometry() { KRTSetIMGLen(width, height); }
        int width = 0, height = 0;
    } geometry;
    const Bytes image(64 * 40, 0x5A);
    SimSettings paced;
    paced.pace = true;
    for (const PauseCase &c : cases) {
        SCOPED_TRACE("baud " + std::to_string(c.baudMultiplier * 9600) + ", packet code " +
                     std::to_string(c.packetCode));
        Restart(paced, c.baudMultiplier);
        ASSERT_EQ(KRTSetPacketSize(handle_, kAddress, c.packetCode), 0);
        sim_->ClearRecords();
        ASSERT_EQ(KRTDownImage(handle_, kAddress, image.data(), 64 * 40), 0);
        std::vector<double> gaps = DownloadGaps(*sim_, c.dataPackets);
        ASSERT_EQ(gaps.size(), c.dataPackets + 2);
        gaps.erase(gaps.begin(), gaps.begin() + 2);
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps[gaps.size() / 2];
        double mean = 0;
        for (double ms : gaps) mean += ms / static_cast<double>(gaps.size());
        EXPECT_GE(mean, c.pauseMs - kPauseSlackMs);
        EXPECT_GE(median, c.pauseMs - kPauseSlackMs);
        // No packet goes without its pause (a pause lost to the packet's own wire time leaves
        // a tenth of a millisecond). A late wake-up of the simulator's reader moves some of
        // one gap into the next (3.7 ms of an 8 ms pause, seen under a sanitizer on a loaded
        // machine).
        EXPECT_GE(gaps.front(), c.pauseMs / 4);
        // Nor is the pause doubled: it is the pause and the wake-ups of two threads.
        EXPECT_LT(median, 1.5 * c.pauseMs);
    }
}

TEST_F(Transfers, ATemplateDownloadKeepsTheLineBusyFromPacketToPacket) {
    SimSettings paced;
    paced.pace = true;
    Restart(paced, 12);
    const Bytes tmpl(kTemplateBytes, 0x33);
    sim_->ClearRecords();
    ASSERT_EQ(KRTDownChar(handle_, kAddress, 1, tmpl.data(), kTemplateBytes), 0);
    // Once the module answers, it has all of the download.
    unsigned char password[4] = {0, 0, 0, 0};
    ASSERT_EQ(KRTVfyPwd(handle_, kAddress, password), 0);
    // The line goes idle before the command and while the acknowledgement comes back; after
    // that the four packets (and the next command) follow each other with the line busy: a
    // gap, if any, is a late wake-up of the host's writer, far from a pause.
    const std::vector<double> gaps = sim_->IdleGapsMs();
    for (std::size_t i = 2; i < gaps.size(); ++i) EXPECT_LT(gaps[i], 2.0) << "gap " << i;
}

TEST_F(Transfers, ACapturedImageUploadsAndADownloadedOneGivesFeatures) {
    sim_->SetFinger(5);
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    Bytes image(kPixels);
    int size = 0;
    ASSERT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    EXPECT_EQ(size, kPixels);
    EXPECT_NE(std::count(image.begin(), image.end(), 0xF0), kPixels);  // a finger, not blank
    // The uploaded image back into the module, then into features.
    sim_->SetFinger(0);
    ASSERT_EQ(KRTDownImage(handle_, kAddress, ReversedRows(image).data(), kPixels), 0);
    EXPECT_EQ(KRTGenChar(handle_, kAddress, 1), 0);
}

TEST_F(Transfers, InformationPage) {
    Bytes page(512, 0xCC);
    ASSERT_EQ(KRTReadInfPage(handle_, kAddress, page.data()), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(page.data()), 7), "krt-sim");
}

TEST_F(Transfers, TemplateBackedUpToAFileAndRestored) {
    const auto dir = std::filesystem::temp_directory_path() / "krt_transfer_files";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "finger.tpl").string();
    Register(2);
    const Bytes original = UpChar(1);
    ASSERT_EQ(KRTUpChar2File(handle_, kAddress, 1, path.c_str()), 0);
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kTemplateBytes));
    Register(8);
    ASSERT_EQ(KRTDownCharFromFile(handle_, kAddress, 3, path.c_str()), 0);
    EXPECT_EQ(UpChar(3), original);
    std::filesystem::remove_all(dir);
}

struct ProgressLog {
    int calls = 0;
    int lastDone = -1;
    int lastExpected = -1;
};

void KRT_API CountProgress(int done, int expected, void *context) {
    auto *log = static_cast<ProgressLog *>(context);
    ++log->calls;
    log->lastDone = done;
    log->lastExpected = expected;
}

TEST_F(Transfers, ProgressOfAnImageUpload) {
    ProgressLog log;
    KRTSetProgressCallback(CountProgress, &log);
    Bytes image(kPixels);
    int size = 0;
    ASSERT_EQ(KRTUpImage(handle_, kAddress, image.data(), &size), 0);
    EXPECT_EQ(log.calls, kPixels / 2 / 128);  // one per packet of 128 bytes
    EXPECT_EQ(log.lastDone, kPixels / 2);
    EXPECT_EQ(log.lastExpected, kPixels / 2);
}

TEST_F(Transfers, FaultsOfTheDataPhase) {
    // A module that sends at the line's pace: the rest of a failed phase is still on its way
    // when the library gives up, not already in the port for the next send's purge to drop.
    SimSettings paced;
    paced.pace = true;
    Restart(paced, 12);
    Register(3);
    const Bytes original = UpChar(1);
    struct Case {
        const char *name;
        Fault fault;
        int result;
        bool lengthWritten;
    };
    const Case cases[] = {
        {"bad checksum in packet 2", DataFault(Fault::Kind::DataBadChecksum, 2), -2, false},
        {"acknowledgement 0E before packet 3", DataFault(Fault::Kind::DataAck, 3, {0x0E}), -3,
         true},
        {"packet 4 over-long", DataFault(Fault::Kind::DataOverLong, 4), -2, true},
        // Each packet is awaited 8 s: this case takes that long.
        {"silence after packet 2", DataFault(Fault::Kind::DataSilence, 2), -2, false},
    };
    for (const Case &c : cases) {
        sim_->InjectFault(c.fault);
        Bytes data(kTemplateBytes + 64, 0xCC);
        int length = -77;
        EXPECT_EQ(KRTUpChar(handle_, kAddress, 1, data.data(), &length), c.result) << c.name;
        EXPECT_EQ(length != -77, c.lengthWritten) << c.name;
        if (c.lengthWritten) {
            EXPECT_LE(length, kTemplateBytes) << c.name;
        }
        // Nothing lands beyond the template, whatever the module sent.
        EXPECT_EQ(Bytes(data.begin() + kTemplateBytes, data.end()), Bytes(64, 0xCC)) << c.name;
        // The module goes on sending the packets after the one the library gave up on: the
        // failed transfer drains them, and the next one at once finds the line in step.
        EXPECT_EQ(UpChar(1), original) << c.name;
    }
}

}  // namespace
}  // namespace krt::test
