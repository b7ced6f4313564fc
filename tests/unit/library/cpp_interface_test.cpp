// SPDX-License-Identifier: MIT
// The C++ interface (krt.hpp) against the simulated module: ownership of the handle, the
// error category, the buffer checks made before anything is sent, and a session through it.
#include <gtest/gtest.h>

#include <krt.hpp>

#include <cerrno>
#include <cstring>
#include <type_traits>
#include <vector>

#include "host/result_texts.h"
#include "platform/fake/fake_platform.h"
#include "platform/platform.h"
#include "settings/process_values.h"
#include "sim_harness.h"

namespace krt::test {
namespace {

// Drives the C++ wrapper from outside and compares it with the C functions, the operating system's
// error and the bytes a simulated device received. Tests of messages, codes and settings need no
// device. Those on the CppModule fixture open a Module on the simulator's port, then check the
// returned error code, which is false on success, and often the simulator's record of what was
// sent. Template length and image size belong to the process, not to a Module, so tests that
// change them must have them reset before the next one runs.
static_assert(!std::is_copy_constructible_v<Module> && !std::is_copy_assignable_v<Module>);
// Moves must not throw, so that a container can relocate its modules without an exception leaving
// handles split between old and new storage.
static_assert(std::is_nothrow_move_constructible_v<Module> &&
              std::is_nothrow_move_assignable_v<Module>);

// Codes without a text are compared too, so the category must give the same fallback wording as
// the library.
TEST(CppErrorCategory, MessagesAreTheLibrarysEnglishTexts) {
    EXPECT_STREQ(category().name(), "krt");
    // Every code the library has a text for, and the codes around them that have none.
    for (int code = -300; code <= 300; ++code)
        EXPECT_EQ(category().message(code), host::ResultText(code, false)) << code;
}

TEST(CppErrorCategory, MessagesStayEnglishWhenTheSystemIsChinese) {
    platform::ScopedFake scoped;
    scoped.fake.language = host::kLanguageChinesePrc;
    char chinese[80];
    KRTErr2Str(2, chinese);
    EXPECT_STRNE(chinese, "There is no finger on the sensor");  // the C texts follow the system
    EXPECT_EQ(make_error_code(2).message(), "There is no finger on the sensor");
}

// An error_code is true for any nonzero value, which is why ASSERT_FALSE on a call means "it
// succeeded" in the tests below.
TEST(CppErrorCategory, ResultsCompareWithTheirNames) {
    EXPECT_FALSE(make_error_code(KRT_OK));
    EXPECT_TRUE(make_error_code(KRT_ERR_RECEIVE));
    EXPECT_EQ(make_error_code(KRT_ERR_RECEIVE), errc::receive);
    EXPECT_EQ(make_error_code(9), errc::not_found);
    EXPECT_NE(make_error_code(9), errc::no_match);
    // A krt code is not a system error of the same number.
    EXPECT_NE(make_error_code(2), std::error_code(2, std::generic_category()));
}

// Whether this build keeps the template length that is set (builds without the template
// transfers have only their stubs, which keep nothing).
bool TemplateLengthIsKept() {
    const int saved = char_length();
    set_char_length(513);
    const bool kept = char_length() == 513;
    // Puts the earlier length back, so a caller that has just set its own length can ask without
    // losing it.
    set_char_length(saved);
    return kept;
}

// Gives each test its own simulator and the options to reach it; the test opens its own Module.
// That Module is a local of the test body, so it is destroyed while the simulator still exists.
class CppModule : public ::testing::Test {
protected:
    void SetUp() override {
        sim_ = SimHarness::Start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null simulator.
        ASSERT_NE(sim_, nullptr) << "cannot start the simulator";
        options_.comPort = sim_->ComPort();
    }
    void TearDown() override { ResetProcessValues(); }

    std::unique_ptr<SimHarness> sim_;
    OpenOptions options_;
};

TEST_F(CppModule, OwnsItsHandleAndGivesItBackOnceWhenMovedOrDestroyed) {
    Module first;
    EXPECT_FALSE(first);
    ASSERT_FALSE(first.open(options_));
    ASSERT_TRUE(first.is_open());
    // Kept as a raw pointer to show that both moves hand over this very handle and do not open
    // another.
    DeviceHandle *const handle = first.get();

    Module second = std::move(first);
    EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): moved-from is closed
    EXPECT_EQ(second.get(), handle);
    EXPECT_FALSE(second.get_image());

    Module third;
    third = std::move(second);
    EXPECT_EQ(third.get(), handle);
    EXPECT_FALSE(third.close());
    EXPECT_FALSE(third.close());  // closing twice is harmless
    if (sim_->PortsAreExclusive()) {
        // Each handle was closed exactly once: the port opens again.
        Module again;
        EXPECT_FALSE(again.open(options_));
    }
}

TEST_F(CppModule, MoveAssignmentClosesTheHandleItReplaces) {
    // Where ports can be shared, the second open would succeed even if the first handle had
    // leaked, so the test would prove nothing.
    if (!sim_->PortsAreExclusive()) GTEST_SKIP() << "needs a system with exclusive ports";
    Module holder;
    ASSERT_FALSE(holder.open(options_));
    // The holder stays in scope until the end, so only the assignment, not its destructor, can
    // have freed the port for the next open.
    holder = Module();  // the port is free again
    Module again;
    EXPECT_FALSE(again.open(options_));
}

TEST_F(CppModule, AFailedOpenHoldsNothingAndSaysWhy) {
    ASSERT_EQ(KRTSetComPortName(15, "/nonexistent/krt-port"), KRT_OK);
    OpenOptions options;
    options.comPort = 15;
    Module module;
    const std::error_code ec = module.open(options);
    EXPECT_EQ(ec, errc::send);
    EXPECT_EQ(ec.message(), "Send package error");
    EXPECT_FALSE(module.is_open());
#ifndef _WIN32
    // The krt code tells only which kind of failure it was; the system's own reason is fetched
    // separately.
    const OsError os = last_os_error();
    EXPECT_EQ(os.code, ENOENT);
    EXPECT_EQ(os.text, std::strerror(ENOENT));
#endif
}

TEST_F(CppModule, BuffersTooSmallAreRefusedBeforeAnythingIsSent) {
    Module module;
    ASSERT_FALSE(module.open(options_));
    // Drops whatever the open exchanged, so that an empty record at the end speaks for the refused
    // calls alone.
    sim_->ClearRecords();
    set_char_length(512);
    set_image_size({256, 288});
    // One byte short of the 512-byte template length set above, and far below the 256 * 288 =
    // 73728 bytes of an image.
    std::vector<std::uint8_t> small(511);
    // A value no transfer would report: finding it unchanged shows that a refused call does not
    // write the length.
    int length = -1;
    struct Case {
        const char *what;
        std::error_code ec;
    };
    std::vector<Case> cases = {
        {"information page", module.read_inf_page(small.data(), small.size())},
        {"image", module.up_image(std::span<std::uint8_t>(small), length)},
        {"information page, span", module.read_inf_page(std::span<std::uint8_t>(small))},
    };
    // A stub would answer with its own result, not a buffer check, so the case is added only where
    // the length is kept. The probe restores 512 before up_char runs.
    if (TemplateLengthIsKept())
        cases.push_back({"template", module.up_char(1, small.data(), small.size(), length)});
    for (const Case &c : cases) EXPECT_EQ(c.ec, errc::parameter) << c.what;
    EXPECT_EQ(length, -1);
    EXPECT_TRUE(sim_->RawReceived().empty());

    // A geometry of no pixels fits no image at all.
    set_image_size({0, 288});
    // Large enough for a 256 x 288 image, so the refusal must come from the zero width and not
    // from the buffer.
    std::vector<std::uint8_t> image(73728);
    EXPECT_EQ(module.up_image(image.data(), image.size(), length), errc::parameter);
}

TEST_F(CppModule, EnrolAndSearchThroughTheInterface) {
    Module module;
    ASSERT_FALSE(module.open(options_));
    // Starts from an empty library, so the count of 1 and the index bits below come from this
    // test's single store.
    ASSERT_FALSE(module.empty());
    sim_->SetFinger(3);
    for (int buffer = 1; buffer <= 2; ++buffer) {
        ASSERT_FALSE(module.get_image());
        ASSERT_FALSE(module.gen_char(buffer));
    }
    ASSERT_FALSE(module.reg_module());
    ASSERT_FALSE(module.store_char(1, 42));
    int count = 0;
    EXPECT_FALSE(module.template_num(count));
    EXPECT_EQ(count, 1);
    std::array<std::uint8_t, kPageBytes> table{};
    EXPECT_FALSE(module.read_index_table(0, table));
    // One bit per page, lowest bit first: page 42 is bit 2 of byte 5, so that byte must be exactly
    // 4, with its other seven bits clear.
    EXPECT_EQ(table[42 / 8], 1u << (42 % 8));

    ASSERT_FALSE(module.get_image());
    // Overwrites buffer 1 with a fresh capture, so the search matches a new reading against page
    // 42.
    ASSERT_FALSE(module.gen_char(1));
    SearchResult found;
    EXPECT_FALSE(module.search(1, 0, 1000, found));
    EXPECT_EQ(found.page, 42);
    EXPECT_GE(found.score, 70);

    sim_->SetFinger(0);
    EXPECT_EQ(module.get_image(), errc::no_finger);
    // A finger that was never stored: capture and extraction succeed, and only the search fails.
    sim_->SetFinger(5);
    ASSERT_FALSE(module.get_image());
    ASSERT_FALSE(module.gen_char(1));
    EXPECT_EQ(module.search(1, 0, 1000, found), errc::not_found);
}

// The simulator is running but never opened, so its empty record shows that nothing went out. Even
// the trace and progress setters report the send error without a handle.
TEST_F(CppModule, AClosedModuleSendsNothing) {
    Module module;
    EXPECT_EQ(module.get_image(), errc::send);
    EXPECT_EQ(module.cancel(), errc::send);
    EXPECT_EQ(module.set_trace(nullptr, nullptr), errc::send);
    EXPECT_EQ(module.set_progress_callback(nullptr, nullptr), errc::send);
    int count = 0;
    EXPECT_EQ(module.template_num(count), errc::send);
    EXPECT_TRUE(sim_->RawReceived().empty());
}

TEST(CppSettings, AreTheLibrarysProcessWideValues) {
    if (TemplateLengthIsKept()) {
        set_char_length(768);
        // Read back through the C function, to show that both interfaces share one value.
        int length = 0;
        KRTGetCharLen(&length);
        EXPECT_EQ(length, 768);
        EXPECT_EQ(char_length(), 768);
    }

    set_image_size({640, 480});
    EXPECT_EQ(image_size().width, 640);
    EXPECT_EQ(image_size().height, 480);
    EXPECT_EQ(image_size().bytes(), 307200u);

    EXPECT_EQ(set_com_port_name(17, "/dev/null"), errc::parameter);
    // The version is packed into decimal digits: 1.2.3 would give 10203.
    EXPECT_EQ(library_version(),
              KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH);
    // There is no fixture here to do this. The checks are EXPECTs, so the reset is reached even
    // after one fails.
    ResetProcessValues();
}

}  // namespace
}  // namespace krt::test
