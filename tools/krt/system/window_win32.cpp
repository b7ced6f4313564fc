// SPDX-License-Identifier: MIT
// A window for --show on Windows, painted by KRTShowFingerData on every WM_PAINT.
#include <windows.h>

#include "krt.h"
#include "system/image_file.h"
#include "system/system.h"

namespace krt::cli {
namespace {

struct Shown {
    const unsigned char *pixels = nullptr;
    bool failed = false;
    bool closed = false;
};

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto *shown = reinterpret_cast<Shown *>(GetWindowLongPtrA(window, GWLP_USERDATA));
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT paint;
            BeginPaint(window, &paint);
            EndPaint(window, &paint);
            if (shown != nullptr && KRTShowFingerData(window, shown->pixels) != KRT_OK)
                shown->failed = true;
            return 0;
        }
        case WM_KEYDOWN:
        case WM_LBUTTONDOWN:
        case WM_CLOSE:
            if (shown != nullptr) shown->closed = true;
            return 0;
        default:
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

}  // namespace

bool CanShow(std::string &) {
    return true;  // every desktop session has windows
}

bool ShowImage(const unsigned char *pixels, int width, int height, int seconds,
               std::string &error) {
    const HINSTANCE instance = GetModuleHandleA(nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    windowClass.lpszClassName = "krt capture";
    RegisterClassA(&windowClass);
    RECT rect{0, 0, width, height};
    AdjustWindowRect(&rect, WS_OVERLAPPEDWINDOW, FALSE);
    const HWND window = CreateWindowExA(
        0, "krt capture", "krt capture", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
        rect.right - rect.left, rect.bottom - rect.top, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        error = "cannot create a window";
        return false;
    }
    Shown shown;
    shown.pixels = pixels;
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&shown));
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    const std::uint64_t end = sys::NowMs() + static_cast<std::uint64_t>(seconds) * 1000;
    while (!shown.closed && !shown.failed && !sys::Interrupted() &&
           (seconds == 0 || sys::NowMs() < end)) {
        MSG message;
        if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        } else {
            Sleep(20);
        }
    }
    DestroyWindow(window);
    if (shown.failed) error = "painting failed";
    return !shown.failed;
}

}  // namespace krt::cli
