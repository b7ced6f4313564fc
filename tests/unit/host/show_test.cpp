// SPDX-License-Identifier: MIT
// Painting an image into a window, on the recording fake of the platform's GDI calls: the
// in-memory bitmap, the order of the calls, the failure paths and their message boxes, and
// that every object made for a paint is released on every path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/bmp.h"
#include "host/show.h"
#include "host_test_util.h"
#include "krt.h"
#include "platform/fake/fake_platform.h"

namespace {

using krt::host::test::Bytes;
using krt::host::test::Le16;
using krt::host::test::Le32;
using krt::host::test::PutLe16;
using krt::host::test::PutLe32;
using krt::host::test::ReadAll;
using krt::host::test::ScratchDir;
using krt::platform::FakePainting;
using krt::platform::ScopedFake;
using Calls = std::vector<std::string>;

class HostShow : public krt::host::test::ProcessValuesTest {
protected:
    FakePainting &Gdi() { return scope_.fake.painting; }
    void *Window() { return Gdi().window; }

    // An image of the current geometry whose pixel (x, y) is (x + 7 * y) mod 256, so that a
    // sheared or flipped copy shows.
    static Bytes Pattern(int width, int height) {
        Bytes image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image[static_cast<std::size_t>(y * width + x)] =
                    static_cast<std::uint8_t>(x + 7 * y);
        return image;
    }

    ScopedFake scope_;
};

TEST_F(HostShow, InMemoryBitmapOfTheDefaultGeometryHasTheFileHeader) {
    const Bytes image = Pattern(256, 288);
    const krt::host::GreyBitmap bitmap = krt::host::BuildGreyBitmap(image.data(), 256, 288);
    ASSERT_EQ(bitmap.size, 74806u);
    ScratchDir dir;
    ASSERT_EQ(KRTImgData2BMP(image.data(), dir.File("a.bmp").c_str()), 0);
    const Bytes file = ReadAll(dir.File("a.bmp"));
    ASSERT_EQ(file.size(), 74806u);
    // With a width that is a multiple of 4 the whole block is the file.
    EXPECT_EQ(Bytes(bitmap.bytes.get(), bitmap.bytes.get() + bitmap.size), file);
}

TEST_F(HostShow, InMemoryRowsAreBottomUpAtTheFourByteStride) {
    const Bytes image = Pattern(30, 20);
    const krt::host::GreyBitmap bitmap = krt::host::BuildGreyBitmap(image.data(), 30, 20);
    ASSERT_EQ(bitmap.size, 1078u + 32u * 20u);
    const Bytes block(bitmap.bytes.get(), bitmap.bytes.get() + bitmap.size);
    EXPECT_EQ(Le32(block, 18), 30u);
    EXPECT_EQ(Le32(block, 22), 20u);
    for (int i = 0; i < 20; ++i) {
        const std::size_t row = 1078 + static_cast<std::size_t>(19 - i) * 32;
        EXPECT_TRUE(std::equal(image.begin() + i * 30, image.begin() + (i + 1) * 30,
                               block.begin() + static_cast<std::ptrdiff_t>(row)))
            << "image row " << i;
        EXPECT_EQ(block[row + 30], 0) << "pad of image row " << i;
        EXPECT_EQ(block[row + 31], 0) << "pad of image row " << i;
    }
}

TEST_F(HostShow, UnusableGeometriesBuildNoBitmap) {
    const std::uint8_t pixel = 0;
    const int geometries[][2] = {{0, 10}, {10, 0}, {-1, 10}, {46341, 46341}};
    for (const auto &g : geometries)
        EXPECT_EQ(krt::host::BuildGreyBitmap(&pixel, g[0], g[1]).size, 0u) << g[0] << " x " << g[1];
}

// The whole conversation with the system for one paint, in order, within one paint scope
// (so that a display server is reached through one connection): the packed bitmap in a
// zeroed movable block, the palette selected into the window's context and realized, the
// device bitmap in a memory context, the stretch to the client area, and the releases in
// reverse with the previous palette and bitmap selected back first.
TEST_F(HostShow, PaintsThroughTheGdiCallsInOrderAndReleasesEverything) {
    Gdi().clientRect = {0, 0, 512, 576};
    const Bytes image = Pattern(256, 288);
    EXPECT_EQ(KRTShowFingerData(Window(), image.data()), 0);
    const Calls expected = {
        "BeginPaintScope window",
        "IsWindow window",
        "GlobalAlloc 0x42 74792",  // 40 + 1024 + 256 * 288
        "GlobalLock block",
        "CreatePalette 256",
        "GetDC window",
        "SelectPalette window-dc palette foreground",
        "RealizePalette window-dc",
        "CreateDIBitmap window-dc 256x288",
        "CreateCompatibleDC window-dc",
        "SelectObject memory-dc bitmap",
        "GetObjectA bitmap",
        "GetClientRect window",
        "StretchBlt window-dc 0 0 512 576 <- memory-dc 0 0 256 288 0xcc0020",
        "SelectObject memory-dc stock-bitmap",
        "DeleteDC memory-dc",
        "SelectPalette window-dc stock-palette foreground",
        "ReleaseDC window window-dc",
        "GlobalUnlock block",
        "GlobalFree block",
        "DeleteObject bitmap",
        "DeleteObject palette",
        "EndPaintScope",
    };
    EXPECT_EQ(Gdi().calls, expected);
    EXPECT_EQ(Gdi().Live(), 0);
    EXPECT_TRUE(Gdi().messageBoxes.empty());
}

TEST_F(HostShow, PackedBitmapHoldsTheHeaderTableAndPaddedRows) {
    KRTSetIMGLen(30, 20);
    const Bytes image = Pattern(30, 20);
    ASSERT_EQ(KRTShowFingerData(Window(), image.data()), 0);
    const krt::host::GreyBitmap bitmap = krt::host::BuildGreyBitmap(image.data(), 30, 20);
    const Bytes &info = Gdi().dibInfo;
    ASSERT_EQ(info.size(), 40u + 1024u);
    EXPECT_TRUE(std::equal(info.begin(), info.end(), bitmap.bytes.get() + 14));
    ASSERT_EQ(Gdi().dibBits.size(), 32u * 20u);
    EXPECT_TRUE(std::equal(Gdi().dibBits.begin(), Gdi().dibBits.end(), bitmap.bytes.get() + 1078));
    EXPECT_EQ(Gdi().calls[2], "GlobalAlloc 0x42 1704");  // 40 + 1024 + 32 * 20
}

// The client area decides the stretch: the window's outer size would cut off the picture on
// a framed window.
TEST_F(HostShow, StretchesToTheClientArea) {
    const struct {
        krt::platform::WindowRect client;
        const char *stretch;  // "" for no stretch at all
    } cases[] = {
        {{0, 0, 300, 100}, "StretchBlt window-dc 0 0 300 100 <- memory-dc 0 0 256 288 0xcc0020"},
        {{0, 0, 1, 1}, "StretchBlt window-dc 0 0 1 1 <- memory-dc 0 0 256 288 0xcc0020"},
        {{0, 0, 0, 50}, ""},  // a window of no area: nothing to draw, and not an error
    };
    const Bytes image = Pattern(256, 288);
    for (const auto &c : cases) {
        Gdi().calls.clear();
        Gdi().clientRect = c.client;
        EXPECT_EQ(KRTShowFingerData(Window(), image.data()), 0) << c.stretch;
        int stretches = 0;
        for (const std::string &call : Gdi().calls)
            if (call.rfind("StretchBlt", 0) == 0) {
                ++stretches;
                EXPECT_EQ(call, c.stretch);
            }
        EXPECT_EQ(stretches, *c.stretch != '\0' ? 1 : 0) << c.stretch;
        EXPECT_EQ(Gdi().Live(), 0);
    }
}

// A failure at any step gives 21, shows a message box only when the packed bitmap's memory
// cannot be had, and leaves nothing behind.
TEST_F(HostShow, EveryFailingStepGives21AndReleasesEverything) {
    const struct {
        const char *member;
        int result;
        bool allocBox;
        bool stretched;
    } cases[] = {
        {"GlobalAlloc", 21, true, false},
        {"GlobalLock", 21, true, false},
        {"CreatePalette", 0, false, true},  // a device without palettes still shows it
        {"SelectPalette", 0, false, true},
        {"RealizePalette", 0, false, true},
        {"GetDC", 21, false, false},
        {"CreateDIBitmap", 21, false, false},
        {"CreateCompatibleDC", 21, false, false},
        {"SelectObject", 21, false, false},
        {"GetObjectA", 21, false, false},
        {"GetClientRect", 21, false, false},
        {"StretchBlt", 21, false, true},
    };
    const Bytes image = Pattern(256, 288);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.member);
        FakePainting gdi;
        scope_.fake.painting = gdi;
        Gdi().fails = {c.member};
        EXPECT_EQ(KRTShowFingerData(Window(), image.data()), c.result);
        EXPECT_EQ(Gdi().Live(), 0);
        int stretches = 0;
        for (const std::string &call : Gdi().calls) stretches += call.rfind("StretchBlt", 0) == 0;
        EXPECT_EQ(stretches, c.stretched ? 1 : 0);
        if (c.allocBox) {
            ASSERT_EQ(Gdi().messageBoxes.size(), 1u);
            const FakePainting::MessageBox &box = Gdi().messageBoxes[0];
            EXPECT_EQ(box.text, "Error alloc memory!");
            EXPECT_EQ(box.caption, "ErrorMessage");
            EXPECT_EQ(box.style, 0x30u);
            EXPECT_EQ(box.owner, Window());
        } else {
            EXPECT_TRUE(Gdi().messageBoxes.empty());
        }
    }
}

TEST_F(HostShow, NullImageInvalidWindowAndUnusableGeometryGive21WithoutDrawing) {
    const Bytes image = Pattern(256, 288);
    EXPECT_EQ(KRTShowFingerData(Window(), nullptr), 21);
    EXPECT_TRUE(Gdi().calls.empty());

    EXPECT_EQ(KRTShowFingerData(reinterpret_cast<void *>(0x1234), image.data()), 21);
    EXPECT_EQ(Gdi().calls, (Calls{"BeginPaintScope unknown", "IsWindow unknown", "EndPaintScope"}));
    Gdi().calls.clear();
    EXPECT_EQ(KRTShowFingerData(nullptr, image.data()), 21);
    EXPECT_EQ(Gdi().calls, (Calls{"BeginPaintScope null", "IsWindow null", "EndPaintScope"}));

    const int geometries[][2] = {{0, 288}, {256, 0}, {-256, 288}, {100000, 100000}};
    for (const auto &g : geometries) {
        Gdi().calls.clear();
        KRTSetIMGLen(g[0], g[1]);
        EXPECT_EQ(KRTShowFingerData(Window(), image.data()), 21) << g[0] << " x " << g[1];
        EXPECT_EQ(Gdi().calls,
                  (Calls{"BeginPaintScope window", "IsWindow window", "EndPaintScope"}));
    }
    EXPECT_TRUE(Gdi().messageBoxes.empty());
    EXPECT_EQ(Gdi().Live(), 0);
}

// The painter takes any bitmap of the BMP file layout: its colour count comes from biClrUsed
// or the bit depth, and bfOffBits must match it.
TEST_F(HostShow, PainterChecksTheColourCountAndTheBitmapsExtent) {
    // A 4 x 2 bitmap of `bitCount` bits, `colours` table entries and `offBits`, `extra` bytes
    // longer or shorter than it needs.
    auto make = [](int bitCount, std::uint32_t clrUsed, std::size_t tableEntries,
                   std::uint32_t offBits, long extra) {
        const std::size_t stride = (static_cast<std::size_t>(bitCount) * 4 + 31) / 32 * 4;
        Bytes b(static_cast<std::size_t>(static_cast<long>(54 + 4 * tableEntries + stride * 2) +
                                         extra));
        b[0] = 'B';
        b[1] = 'M';
        PutLe32(b, 10, offBits);
        PutLe32(b, 14, 40);
        PutLe32(b, 18, 4);
        PutLe32(b, 22, 2);
        PutLe16(b, 26, 1);
        PutLe16(b, 28, static_cast<std::uint16_t>(bitCount));
        PutLe32(b, 46, clrUsed);
        return b;
    };
    const struct {
        const char *name;
        Bytes bitmap;
        bool painted;
        const char *palette;  // the CreatePalette call, "" for none
    } cases[] = {
        {"8 bits", make(8, 0, 256, 1078, 0), true, "CreatePalette 256"},
        {"8 bits, 2 colours used", make(8, 2, 2, 62, 0), true, "CreatePalette 2"},
        {"4 bits", make(4, 0, 16, 118, 0), true, "CreatePalette 16"},
        {"1 bit", make(1, 0, 2, 62, 0), true, "CreatePalette 2"},
        {"24 bits, no table", make(24, 0, 0, 54, 0), true, ""},
        {"16 bits", make(16, 0, 0, 54, 0), false, ""},
        {"32 bits", make(32, 0, 0, 54, 0), false, ""},
        {"offset one short", make(8, 0, 256, 1077, 0), false, ""},
        {"offset one long", make(8, 0, 256, 1079, 1), false, ""},
        {"more than 256 colours", make(8, 300, 300, 54 + 1200, 0), false, ""},
        {"rows cut short", make(8, 0, 256, 1078, -1), false, ""},
        {"headers cut short", Bytes(53), false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakePainting gdi;
        scope_.fake.painting = gdi;
        EXPECT_EQ(krt::host::PaintBitmap(Window(), c.bitmap.data(), c.bitmap.size()), c.painted);
        EXPECT_EQ(Gdi().Live(), 0);
        if (c.painted) {
            EXPECT_TRUE(Gdi().messageBoxes.empty());
            int palettes = 0;
            for (const std::string &call : Gdi().calls)
                if (call.rfind("CreatePalette", 0) == 0) {
                    ++palettes;
                    EXPECT_EQ(call, c.palette);
                }
            EXPECT_EQ(palettes, *c.palette != '\0' ? 1 : 0);
        } else {
            EXPECT_EQ(Gdi().calls, Calls{"MessageBoxA"});
            ASSERT_EQ(Gdi().messageBoxes.size(), 1u);
            EXPECT_EQ(Gdi().messageBoxes[0].text, "Invalid color numbers!");
            EXPECT_EQ(Gdi().messageBoxes[0].caption, "Error Message");
            EXPECT_EQ(Gdi().messageBoxes[0].style, 0x30u);
        }
    }
}

// The display to paint on: a name of up to 255 bytes, or null for DISPLAY, on Linux; Windows
// has none to name and takes anything. (Which display the paints then reach is a window test.)
TEST(HostDisplayName, TakesNamesUpTo255BytesOnLinuxAndAnythingOnWindows) {
#ifdef _WIN32
    constexpr int kTooLong = 0;
#else
    constexpr int kTooLong = -4;
#endif
    EXPECT_EQ(KRTSetDisplayName(":1"), 0);
    EXPECT_EQ(KRTSetDisplayName(std::string(255, 'x').c_str()), 0);
    EXPECT_EQ(KRTSetDisplayName(std::string(256, 'x').c_str()), kTooLong);
    EXPECT_EQ(KRTSetDisplayName(std::string(100000, 'x').c_str()), kTooLong);
    EXPECT_EQ(KRTSetDisplayName(""), 0);
    EXPECT_EQ(KRTSetDisplayName(nullptr), 0);
}

}  // namespace
