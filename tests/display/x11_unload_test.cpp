// SPDX-License-Identifier: MIT
// libkrt loaded with dlopen, used to paint while the application traps its own X errors on
// another thread, and unloaded: the application's next X error still reaches the
// application's handler, as nothing of the library stayed in Xlib.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "display_test_util.h"

// Last: Xlib's macros would otherwise meet the names of the headers above.
#include <X11/Xlib.h>

namespace {

std::atomic<int> g_baseErrors{0};
std::atomic<int> g_trapErrors{0};

int Base(Display *, XErrorEvent *) {
    ++g_baseErrors;
    return 0;
}

int Trap(Display *, XErrorEvent *) {
    ++g_trapErrors;
    return 0;
}

TEST(DisplayX11Unload, AnXErrorAfterTheLibraryIsUnloadedReachesTheApplication) {
    KRT_REQUIRE_DISPLAY_OR_SKIP("DISPLAY", "X server");
    Display *d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XSetErrorHandler(Base);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    const Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 64, 72, 0, CopyFromParent,
                                   InputOutput, CopyFromParent, CWOverrideRedirect, &a);
    XMapWindow(d, w);
    const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 8, 8, 0, 0, 0);
    XDestroyWindow(d, gone);
    XSync(d, False);

    void *library = dlopen(KRT_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Show = int (*)(void *, const unsigned char *);
    auto show = reinterpret_cast<Show>(dlsym(library, "KRTShowFingerData"));
    ASSERT_NE(show, nullptr);
    const std::vector<unsigned char> image(256 * 288, 128);
    auto handle = [](Window window) {
        return reinterpret_cast<void *>(static_cast<std::uintptr_t>(window));
    };

    std::atomic<bool> stop{false};
    int painted = 0, refused = 0;
    std::thread painter([&] {
        while (!stop) {
            painted += show(handle(w), image.data()) == 0;
            refused += show(handle(gone), image.data()) == 21;  // an X error of the library's
        }
    });
    for (int i = 0; i < 500; ++i) {
        const XErrorHandler old = XSetErrorHandler(Trap);
        XMapWindow(d, gone);
        XSync(d, False);
        XSetErrorHandler(old);
    }
    stop = true;
    painter.join();
    EXPECT_GT(painted, 0);
    EXPECT_EQ(refused, painted);
    EXPECT_EQ(g_trapErrors, 500);

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(dlopen(KRT_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr) << "still loaded";
    XMapWindow(d, gone);  // would call into the unloaded library, had it left a handler
    XSync(d, False);
    EXPECT_EQ(g_baseErrors, 1);
    EXPECT_EQ(XSetErrorHandler(nullptr), &Base);
    XCloseDisplay(d);
}

}  // namespace
