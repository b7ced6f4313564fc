// SPDX-License-Identifier: MIT
// krt-show's window on Windows: an overlapped window whose client area has the size asked
// for, painted after every WM_PAINT.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

#include "krt.h"
#include "krt_show.h"

namespace krt_show {
namespace {

// Runs a window from its creation to the end of its message loop. ShowInWindow sets up the shared
// state, creates the window and pumps messages, while WindowProc paints and decides when to close.
// The two talk through these globals, so g_picture must be set before the window exists, and the
// picture must live until the loop ends. Closing goes through DestroyWindow, whose WM_DESTROY
// posts the quit message that ends the loop.
const Picture *g_picture = nullptr;
int g_result = 0;
// Lets the close timer tell a window that was handled by WM_PAINT from one that never was.
bool g_painted = false;
constexpr UINT_PTR kCloseTimer = 1;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            // This pair marks the window as up to date; without it Windows would keep sending
            // WM_PAINT. The picture is drawn afterwards, through the window handle.
            BeginPaint(window, &paint);
            EndPaint(window, &paint);
            if (KRTShowFingerData(window, g_picture->grey.data()) != 0) {
                std::fprintf(stderr, "krt-show: painting failed\n");
                g_result = 1;
                DestroyWindow(window);
            }
            g_painted = true;
            return 0;
        }
        case WM_SIZE:
            // The picture is stretched to the window, so a new size needs all of it painted again,
            // even when the window shrank.
            InvalidateRect(window, nullptr, FALSE);
            return 0;
        case WM_KEYDOWN:
            DestroyWindow(window);
            return 0;
        case WM_TIMER:
            if (wParam == kCloseTimer) {
                if (!g_painted) {
                    std::fprintf(stderr, "krt-show: the window was never shown\n");
                    g_result = 1;
                }
                DestroyWindow(window);
            }
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

int ShowInWindow(const Picture &picture, const Options &options) {
    g_picture = &picture;
    KRTSetIMGLen(picture.width, picture.height);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.lpszClassName = "krt-show";
    RegisterClassA(&windowClass);
    // Starts as the wanted client area and grows by the frame. Left and top may turn negative, so
    // the outer size is the difference: -8 to 808 gives 816.
    RECT outer{0, 0, options.windowWidth, options.windowHeight};
    AdjustWindowRect(&outer, WS_OVERLAPPEDWINDOW, FALSE);
    const HWND window =
        CreateWindowExA(0, windowClass.lpszClassName, options.title, WS_OVERLAPPEDWINDOW,
                        CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                        outer.bottom - outer.top, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (window == nullptr) {
        std::fprintf(stderr, "krt-show: cannot create a window\n");
        return 1;
    }
    if (options.seconds > 0)
        SetTimer(window, kCloseTimer, static_cast<UINT>(options.seconds) * 1000u, nullptr);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    MSG message;
    // GetMessageA returns 0 for the quit message and -1 on an error; both end the loop.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
    return g_result;
}

}  // namespace krt_show
