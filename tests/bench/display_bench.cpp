// SPDX-License-Identifier: MIT
// KRTShowFingerData beside what an application does itself to show the same picture: scale
// the grey image by nearest neighbour into an XImage of the window's format and XPutImage it
// on its own connection, then XSync, so that both measure a picture that is on the server.
// The window is 256 x 288 (one to one) and 512 x 576 (doubled). Needs DISPLAY:
//
//   scripts/with-xvfb.sh build/linux-release/tests/bench/krt-bench-display
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "krt.h"

// Last: Xlib's macros would otherwise meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

constexpr int kWidth = 256;
constexpr int kHeight = 288;

std::vector<unsigned char> Image() {
    std::vector<unsigned char> image(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            image[static_cast<std::size_t>(y * kWidth + x)] = static_cast<unsigned char>(x + 7 * y);
    return image;
}

// The application's connection and a mapped window of the size the benchmark asks for.
class Window1 {
public:
    explicit Window1(benchmark::State &state)
        : width_(static_cast<int>(state.range(0))), height_(static_cast<int>(state.range(1))) {
        display_ = XOpenDisplay(nullptr);
        if (display_ == nullptr) {
            state.SkipWithError("no X display (DISPLAY)");
            return;
        }
        XSetWindowAttributes a{};
        a.override_redirect = True;
        window_ =
            XCreateWindow(display_, DefaultRootWindow(display_), 0, 0,
                          static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect, &a);
        XMapWindow(display_, window_);
        XSync(display_, False);
    }
    ~Window1() {
        if (display_ == nullptr) return;
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
    Window1(const Window1 &) = delete;
    Window1 &operator=(const Window1 &) = delete;

    bool ok() const { return display_ != nullptr; }
    Display *display() const { return display_; }
    Window id() const { return window_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    Display *display_ = nullptr;
    Window window_ = 0;
};

void BM_KrtShowFingerData(benchmark::State &state) {
    Window1 window(state);
    if (!window.ok()) return;
    const std::vector<unsigned char> image = Image();
    void *handle = reinterpret_cast<void *>(static_cast<std::uintptr_t>(window.id()));
    for (auto _ : state)
        if (KRTShowFingerData(handle, image.data()) != 0) state.SkipWithError("paint failed");
}

// What the application writes itself: it knows its window's visual and size, keeps its GC
// and its connection, and maps greys through the visual's masks.
void BM_ApplicationScaleAndPutImage(benchmark::State &state) {
    Window1 window(state);
    if (!window.ok()) return;
    Display *d = window.display();
    const std::vector<unsigned char> image = Image();
    Visual *visual = DefaultVisual(d, DefaultScreen(d));
    const int depth = DefaultDepth(d, DefaultScreen(d));
    GC gc = XCreateGC(d, window.id(), 0, nullptr);
    const int w = window.width(), h = window.height();
    for (auto _ : state) {
        XImage *x = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, nullptr,
                                 static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
        x->data = static_cast<char *>(
            std::malloc(static_cast<std::size_t>(x->bytes_per_line) * static_cast<std::size_t>(h)));
        for (int y = 0; y < h; ++y) {
            const unsigned char *row = &image[static_cast<std::size_t>(y * kHeight / h * kWidth)];
            auto *out = reinterpret_cast<std::uint32_t *>(x->data + y * x->bytes_per_line);
            for (int c = 0; c < w; ++c) out[c] = row[c * kWidth / w] * 0x010101u;
        }
        XPutImage(d, window.id(), gc, x, 0, 0, 0, 0, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
        XSync(d, False);
        XDestroyImage(x);
    }
    XFreeGC(d, gc);
}

BENCHMARK(BM_ApplicationScaleAndPutImage)->Args({256, 288})->Args({512, 576});
BENCHMARK(BM_KrtShowFingerData)->Args({256, 288})->Args({512, 576});

}  // namespace

BENCHMARK_MAIN();
