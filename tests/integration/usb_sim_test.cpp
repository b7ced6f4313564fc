// The USB bulk link end to end: the library's public functions over the fake driver, wired
// in-process to the simulator's module. Opening with the password and with the +0x30 code
// set, enrolment and identification, and templates and images that go down and come back up
// raw with no byte changed, through the transfer functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "krt.h"
#include "library/process_values.h"
#include "module.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "usb_sim_driver.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes bytes(n);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t &b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

class UsbWithModule : public ::testing::Test {
protected:
    void SetUp() override {
        ResetProcessValues();
        Process().usbIoEvent = fake_.NewEvent();
    }
    void TearDown() override {
        if (handle_ != nullptr) {
            EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
        }
        EXPECT_EQ(fake_.openHandles, 0);  // every file the opens made was closed
        Process().usbIoEvent = nullptr;
        ResetProcessValues();
    }

    int Open() { return KRTOpenDeviceEx(&handle_, DEVICE_USB, 0, 0, 2, 0); }

    // Two captures of `finger` combined into a template, stored at `page`.
    int Enrol(int finger, int page) {
        module_.options().finger = finger;
        for (int buffer = 1; buffer <= 2; ++buffer) {
            if (const int r = KRTGetImage(handle_, kAddress); r != 0) return r;
            if (const int r = KRTGenChar(handle_, kAddress, buffer); r != 0) return r;
        }
        if (const int r = KRTRegModule(handle_, kAddress); r != 0) return r;
        return KRTStoreChar(handle_, kAddress, 1, page);
    }

    int Probe(int finger) {
        module_.options().finger = finger;
        if (const int r = KRTGetImage(handle_, kAddress); r != 0) return r;
        return KRTGenChar(handle_, kAddress, 1);
    }

    platform::ScopedFake scoped_;
    platform::FakePlatform &fake_ = scoped_.fake;
    sim::Module module_;
    UsbSimDriver driver_{fake_, module_};
    DeviceHandle *handle_ = nullptr;
};

TEST_F(UsbWithModule, OpensWithThePasswordAndRefusesAWrongOne) {
    module_.options().password = {0x12, 0x34, 0x56, 0x78};
    const unsigned char password[4] = {0x12, 0x34, 0x56, 0x78};
    ASSERT_EQ(KRTSetOpenPassword(password), 0);
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(protocol::GetCodeOffset(handle_), 0);
    ASSERT_FALSE(driver_.frames().empty());
    EXPECT_EQ(driver_.frames()[0].payload, (Bytes{0x13, 0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);
    handle_ = nullptr;

    const unsigned char wrong[4] = {1, 2, 3, 4};
    ASSERT_EQ(KRTSetOpenPassword(wrong), 0);
    // Refused by the module (0x13) on the first attempt; the second one's 0x43 is a code it
    // does not know and goes unanswered, so the refusal is what the open reports.
    EXPECT_EQ(Open(), 0x13);
    EXPECT_EQ(driver_.frames().back().payload[0], 0x43);
}

TEST_F(UsbWithModule, TheSecondAttemptSpeaksThePlus30CodeSet) {
    module_.options().codeSet = sim::CodeSet::Plus30;
    ASSERT_EQ(Open(), 0);
    EXPECT_EQ(protocol::GetCodeOffset(handle_), 0x30);
    // The first attempt's password frame went unanswered; its files were closed, pipes first,
    // before the second attempt opened the interface again.
    ASSERT_EQ(driver_.frames().size(), 2u);
    EXPECT_EQ(driver_.frames()[0].payload[0], 0x13);
    EXPECT_EQ(driver_.frames()[1].payload[0], 0x43);
    const std::string openDevice = "OpenDeviceFile " + fake_.interfaces[0].path;
    std::vector<std::string> between;
    int opens = 0;
    for (const std::string &call : fake_.calls) {
        if (call == openDevice) ++opens;
        if (opens == 1 && call.rfind("CloseHandle", 0) == 0) between.push_back(call);
    }
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(between, (std::vector<std::string>{"CloseHandle 0x801", "CloseHandle 0x802",
                                                 "CloseHandle 0x800"}));
    ASSERT_EQ(KRTGetImage(handle_, kAddress), 0);
    EXPECT_EQ(driver_.frames().back().payload[0], 0x31);
}

TEST_F(UsbWithModule, EnrolAndIdentify) {
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(KRTEmpty(handle_, kAddress), 0);
    ASSERT_EQ(Enrol(3, 7), 0);
    ASSERT_EQ(Enrol(4, 300), 0);
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
    EXPECT_EQ(count, 2);

    // The 512-byte reply of the index table.
    unsigned char table[32] = {};
    EXPECT_EQ(KRTReadIndexTable(handle_, kAddress, 0, table), 0);
    EXPECT_EQ(table[0], 1 << 7);

    ASSERT_EQ(Probe(4), 0);
    int page = -1;
    int score = -1;
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 0);
    EXPECT_EQ(page, 300);
    EXPECT_GE(score, 70);
    ASSERT_EQ(Probe(5), 0);  // never enrolled
    EXPECT_EQ(KRTSearch(handle_, kAddress, 1, 0, 1000, &page, &score), 9);

    module_.options().finger = 0;
    EXPECT_EQ(KRTGetImage(handle_, kAddress), 2);  // no finger on the sensor
}

TEST_F(UsbWithModule, TemplatesGoDownAndComeBackUnchanged) {
    ASSERT_EQ(Open(), 0);
    constexpr int kTemplate = 512;
    for (unsigned i = 0; i < 100; ++i) {
        const Bytes sent = Pattern(kTemplate, i);
        const int buffer = 1 + static_cast<int>(i % 3);
        ASSERT_EQ(KRTDownChar(handle_, kAddress, buffer, sent.data(), kTemplate), 0) << i;
        Bytes got(kTemplate);
        int length = 0;
        ASSERT_EQ(KRTUpChar(handle_, kAddress, buffer, got.data(), &length), 0) << i;
        EXPECT_EQ(length, kTemplate) << i;
        ASSERT_EQ(got, sent) << i;
    }
    // The module's own 512-byte information page comes up whole as well.
    Bytes page(512, 0xAA);
    EXPECT_EQ(KRTReadInfPage(handle_, kAddress, page.data()), 0);
    EXPECT_EQ(fake_.controlRequests.back()[2], 0x00);  // 512 = 0x0200
    EXPECT_EQ(fake_.controlRequests.back()[3], 0x02);
}

TEST_F(UsbWithModule, ImagesGoDownAndComeBackUnchanged) {
    ASSERT_EQ(Open(), 0);
    constexpr std::size_t kWidth = 256;
    constexpr std::size_t kHeight = 288;
    for (unsigned i = 0; i < 10; ++i) {
        const Bytes sent = Pattern(kWidth * kHeight, 1000 + i);
        ASSERT_EQ(KRTDownImage(handle_, kAddress, sent.data(), int(sent.size())), 0) << i;
        Bytes got(sent.size());
        int size = 0;
        ASSERT_EQ(KRTUpImage(handle_, kAddress, got.data(), &size), 0) << i;
        EXPECT_EQ(size, int(sent.size())) << i;
        // A download turns the rows over and an upload delivers them as the module keeps
        // them, so the rows come back in reverse order, every byte of them intact.
        for (std::size_t row = 0; row < kHeight; ++row) {
            const auto from = sent.begin() + std::ptrdiff_t((kHeight - 1 - row) * kWidth);
            ASSERT_TRUE(std::equal(from, from + kWidth, got.begin() + std::ptrdiff_t(row * kWidth)))
                << i << " row " << row;
        }
        // The upload delivers the module's image buffer byte for byte.
        ASSERT_EQ(Bytes(module_.image().begin(), module_.image().end()),
                  Bytes(got.begin(), got.end()))
            << i;
    }
}

TEST_F(UsbWithModule, TheLinksOwnResultsReachTheCallerOfATransfer) {
    ASSERT_EQ(Open(), 0);
    struct Case {
        const char *name;
        // Faults set once the driver took the announcement of the data (or, for one that is
        // to fail itself, of the command frame before it).
        bool atFrame;
        std::function<void(platform::FakePlatform &)> fault;
        std::function<int(DeviceHandle *)> transfer;
        int result;
    };
    static Bytes data(256 * 288);
    const Case cases[] = {
        {"reads that keep failing", false, [](platform::FakePlatform &f) { f.readFailures = -1; },
         [](DeviceHandle *h) {
             int length = 0;
             return KRTUpChar(h, kAddress, 1, data.data(), &length);
         },
         16},
        {"writes that keep failing", false, [](platform::FakePlatform &f) { f.writeFailures = -1; },
         [](DeviceHandle *h) { return KRTDownChar(h, kAddress, 1, data.data(), 512); }, 4},
        {"a refused announcement", true, [](platform::FakePlatform &f) { f.controlFailures = 1; },
         [](DeviceHandle *h) {
             int size = 0;
             return KRTUpImage(h, kAddress, data.data(), &size);
         },
         -4},
        {"the first half of an image lost", false,
         [](platform::FakePlatform &f) { f.readFailures = 12; },
         [](DeviceHandle *h) {
             int size = 0;
             return KRTUpImage(h, kAddress, data.data(), &size);
         },
         -1},
    };
    for (const Case &c : cases) {
        driver_.onAnnounce = [&](bool dataFollows) {
            if (dataFollows != c.atFrame) c.fault(fake_);
        };
        EXPECT_EQ(c.transfer(handle_), c.result) << c.name;
        driver_.onAnnounce = nullptr;
        fake_.readFailures = fake_.writeFailures = fake_.controlFailures = 0;
        module_.TakeRawUpload();  // what the module still had to send
    }
    // The handle stays usable: data announcements that fail close nothing.
    int count = -1;
    EXPECT_EQ(KRTTemplateNum(handle_, kAddress, &count), 0);
}

TEST_F(UsbWithModule, AModuleThatVanishesFailsEveryLaterCommand) {
    ASSERT_EQ(Open(), 0);
    fake_.controlFailures = -1;
    EXPECT_EQ(KRTGetImage(handle_, kAddress), -1);
    EXPECT_EQ(KRTEmpty(handle_, kAddress), -1);
    EXPECT_EQ(fake_.openHandles, 0);          // the dead module's files are closed...
    EXPECT_EQ(KRTCloseDeviceEx(handle_), 0);  // ...and its record is still the caller's
    handle_ = nullptr;
}

}  // namespace
}  // namespace krt::test
