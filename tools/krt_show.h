/* SPDX-License-Identifier: MIT */
// krt-show: a small viewer that paints a grey BMP file into a window through
// KRTShowFingerData. The window code is per system (krt_show_x11.cpp, krt_show_win32.cpp).
#pragma once

#include <cstdint>
#include <vector>

namespace krt_show {

// The picture to show: grey levels, rows top to bottom.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> grey;
};

struct Options {
    int windowWidth = 0;  // client area; the picture is stretched to it
    int windowHeight = 0;
    int seconds = 0;  // > 0: close the window by itself after this long
    const char *title = "krt-show";
};

// Opens a window of the given size, paints the picture whenever the window needs it, and
// returns once the window is closed (a key, the close button, or the time given): 0, or 1
// with a message on stderr when there is no display or a paint failed.
int ShowInWindow(const Picture &picture, const Options &options);

}  // namespace krt_show
