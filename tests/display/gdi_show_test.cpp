// SPDX-License-Identifier: MIT
// KRTShowFingerData into real GDI windows (under wine, painted through its X server): paint,
// copy the client area into a 32-bit DIB section with BitBlt and compare with the image
// scaled to the client area by pixel replication. Without DISPLAY the tests skip, unless
// KRT_REQUIRE_DISPLAY promises one.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "display_test_util.h"
#include "krt.h"
#include "settings/process_values.h"

namespace {

using krt::display_test::ExpectScaled;
using krt::display_test::Image;
using krt::display_test::Pattern;
using krt::display_test::Picture;
using krt::display_test::TopBand;

const char *WindowClass() {
    static const char *const name = [] {
        WNDCLASSA c{};
        c.lpfnWndProc = DefWindowProcA;
        c.hInstance = GetModuleHandleA(nullptr);
        c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        c.lpszClassName = "krt-display-test";
        RegisterClassA(&c);
        return c.lpszClassName;
    }();
    return name;
}

void PumpMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// A shown window, framed or a bare popup; the two lie apart, so neither hides the other. Wine
// takes two seconds to hide or destroy a window when no window manager runs, so a test makes
// few and gives each the sizes of its cases.
HWND CreateShownWindow(bool framed) {
    const DWORD style = framed ? WS_OVERLAPPEDWINDOW : WS_POPUP;
    const HWND window = CreateWindowExA(0, WindowClass(), "krt", style, framed ? 640 : 20, 20, 100,
                                        100, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    if (window == nullptr) return nullptr;
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    PumpMessages();
    return window;
}

// Gives `window` a client area of width x height.
void SetClientSize(HWND window, int width, int height) {
    RECT outer{0, 0, width, height};
    AdjustWindowRect(&outer, static_cast<DWORD>(GetWindowLongA(window, GWL_STYLE)), FALSE);
    SetWindowPos(window, nullptr, 0, 0, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    PumpMessages();
}

Picture ReadClient(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    Picture p{client.right, client.bottom, {}};
    p.rgb.assign(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height), 0);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = p.width;
    info.bmiHeader.biHeight = -p.height;  // top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC screen = GetDC(window);
    const HDC memory = CreateCompatibleDC(screen);
    void *bits = nullptr;
    const HBITMAP section = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    const HGDIOBJ previous = SelectObject(memory, section);
    EXPECT_TRUE(BitBlt(memory, 0, 0, p.width, p.height, screen, 0, 0, SRCCOPY));
    GdiFlush();
    const auto *pixels = static_cast<const std::uint32_t *>(bits);
    for (std::size_t i = 0; i < p.rgb.size(); ++i) p.rgb[i] = pixels[i] & 0xFFFFFF;
    SelectObject(memory, previous);
    DeleteObject(section);
    DeleteDC(memory);
    ReleaseDC(window, screen);
    return p;
}

class DisplayGdi : public ::testing::Test {
protected:
    void SetUp() override {
        krt::ResetProcessValues();
        // Wine shows its windows on the X server that DISPLAY names.
        KRT_REQUIRE_DISPLAY_OR_SKIP("DISPLAY", "X server");
    }
    void TearDown() override { krt::ResetProcessValues(); }
};

TEST_F(DisplayGdi, PaintsTheImageScaledToTheClientArea) {
    const struct {
        const char *name;
        int width, height;  // of the image
        Image image;
        int clientWidth, clientHeight;
        bool framed;
    } cases[] = {
        {"white top band", 256, 288, TopBand(256, 288), 256, 288, false},
        {"white top band, doubled", 256, 288, TopBand(256, 288), 512, 576, false},
        {"30 x 20 one to one, not sheared", 30, 20, Pattern(30, 20), 30, 20, false},
        {"default image scaled by two", 256, 288, Pattern(256, 288), 512, 576, false},
        {"non-square stretch, 3 by 2", 30, 20, Pattern(30, 20), 90, 40, false},
        {"framed window: the client area", 256, 288, Pattern(256, 288), 256, 288, true},
    };
    const HWND popup = CreateShownWindow(false);
    const HWND framed = CreateShownWindow(true);
    ASSERT_NE(popup, nullptr);
    ASSERT_NE(framed, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KRTSetIMGLen(c.width, c.height);
        const HWND window = c.framed ? framed : popup;
        SetClientSize(window, c.clientWidth, c.clientHeight);
        EXPECT_EQ(KRTShowFingerData(window, c.image.data()), 0);
        const Picture p = ReadClient(window);
        EXPECT_EQ(p.width, c.clientWidth);
        EXPECT_EQ(p.height, c.clientHeight);
        ExpectScaled(p, c.image, c.width, c.height);
    }
    DestroyWindow(popup);
    DestroyWindow(framed);
    PumpMessages();
}

TEST_F(DisplayGdi, WindowThatIsNoneGives21) {
    const Image image = Pattern(256, 288);
    const HWND gone = CreateShownWindow(false);
    ASSERT_NE(gone, nullptr);
    DestroyWindow(gone);
    PumpMessages();
    EXPECT_EQ(KRTShowFingerData(gone, image.data()), 21);
    EXPECT_EQ(KRTShowFingerData(nullptr, image.data()), 21);
    // A window that exists, but no image: refused before anything is drawn into it.
    EXPECT_EQ(KRTShowFingerData(GetDesktopWindow(), nullptr), 21);
}

}  // namespace
