// SPDX-License-Identifier: MIT
// krt-show as a user runs it: which BMP files it takes (run without a display, a file it
// takes ends at "cannot open the display", one it refuses says why before that), which window
// sizes it refuses, and a window that another client destroys.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "display_test_util.h"
#include "process.h"

// Last: Xlib's macros would otherwise meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

// An 8-bit grey BMP of width x height with rows `stride` bytes apart, all of them there; its
// header states the file's and the rows' sizes (as most writers do) when `sizes` says so, and
// leaves them 0 (as KRTImgData2BMP does) otherwise.
Bytes Bmp(int width, int height, int stride, bool sizes) {
    Bytes b(1078 + static_cast<std::size_t>(stride) * static_cast<std::size_t>(height), 0);
    b[0] = 'B';
    b[1] = 'M';
    if (sizes) {
        Put32(b, 2, static_cast<std::uint32_t>(b.size()));
        Put32(b, 34, static_cast<std::uint32_t>(b.size() - 1078));
    }
    Put32(b, 10, 1078);
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<std::uint32_t>(width));
    Put32(b, 22, static_cast<std::uint32_t>(height));
    b[26] = 1;
    b[28] = 8;
    for (std::uint32_t i = 0; i < 256; ++i) Put32(b, 54 + 4 * i, i * 0x010101u);
    return b;
}

Bytes Cut(Bytes b, std::size_t bytes) {
    b.resize(b.size() - bytes);
    return b;
}

class KrtShow : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("krt-show-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Write(const char *name, const Bytes &bytes) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // krt-show without a display: what it says of a file before it would open a window.
    krt::test::RunResult RunHeadless(const std::vector<std::string> &args) {
        krt::test::RunOptions options;
        options.env = {"DISPLAY="};
        options.timeoutSeconds = 30;
        return krt::test::Run(KRT_SHOW_PROGRAM, args, options);
    }

    std::filesystem::path dir_;
};

TEST_F(KrtShow, TakesTheUnpaddedLayoutOnlyForAFileThatEndsWithItsRows) {
    const struct {
        const char *name;
        Bytes file;
        bool taken;
    } cases[] = {
        {"padded 30 x 20", Bmp(30, 20, 32, true), true},
        {"padded 30 x 20, sizes 0", Bmp(30, 20, 32, false), true},
        {"unpadded 30 x 20, as KRTImgData2BMP writes it", Bmp(30, 20, 30, false), true},
        // 640 - 40 bytes of rows: as many as the unpadded layout has, but the header says
        // the file is longer.
        {"padded, cut short by 40 bytes", Cut(Bmp(30, 20, 32, true), 40), false},
        {"padded 30 x 288, cut short by 40 bytes", Cut(Bmp(30, 288, 32, false), 40), false},
        {"padded, cut short by one byte", Cut(Bmp(30, 20, 32, false), 1), false},
        {"unpadded, cut short by one byte", Cut(Bmp(30, 20, 30, false), 1), false},
        {"headers only", Cut(Bmp(30, 20, 32, true), 640), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const krt::test::RunResult r = RunHeadless({Write("picture.bmp", c.file)});
        EXPECT_NE(r.status, 0);
        if (c.taken) {
            EXPECT_NE(r.err.find("cannot open the display"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find("file too short"), std::string::npos) << r.err;
        }
    }
}

TEST_F(KrtShow, RefusesAWindowLargerThan32767Pixels) {
    const std::string wide = Write("wide.bmp", Bmp(5000, 1, 5000, true));
    const struct {
        const char *scale;
        bool taken;
    } cases[] = {{"6", true}, {"7", false}, {"16", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scale);
        const krt::test::RunResult r = RunHeadless({wide, "--scale", c.scale});
        EXPECT_NE(r.status, 0);
        EXPECT_EQ(r.err.find("too large") == std::string::npos, c.taken) << r.err;
    }
}

// Another client destroys the window: krt-show ends as when the window is closed, without
// destroying it again (which would die of BadWindow).
TEST_F(KrtShow, EndsQuietlyWhenAnotherClientDestroysItsWindow) {
    KRT_REQUIRE_DISPLAY_OR_SKIP("DISPLAY", "X server");
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const std::string path = Write("shown.bmp", Bmp(64, 32, 64, true));
    krt::test::RunResult result;
    std::thread show([&] {
        krt::test::RunOptions options;
        options.timeoutSeconds = 30;
        result = krt::test::Run(KRT_SHOW_PROGRAM, {path, "--seconds", "20"}, options);
    });
    const std::string title = "krt-show " + path;
    Window found = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (found == 0 && std::chrono::steady_clock::now() < deadline) {
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count && found == 0; ++i) {
                char *name = nullptr;
                if (XFetchName(d, children[i], &name) != 0 && name != nullptr) {
                    if (title == name) found = children[i];
                    XFree(name);
                }
            }
            XFree(children);
        }
        if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(found, 0u) << "no window named " << title;
    if (found != 0) {
        XDestroyWindow(d, found);
        XSync(d, False);
    }
    show.join();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    XCloseDisplay(d);
}

}  // namespace
