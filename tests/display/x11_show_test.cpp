// SPDX-License-Identifier: MIT
// KRTShowFingerData into real X11 windows: paint, read the window back with XGetImage and
// compare with the image scaled to the window by nearest neighbour. DISPLAY names a 24-bit
// TrueColor server, KRT_TEST_DISPLAY8 an 8-bit PseudoColor one (scripts/with-xvfb.sh starts
// both). Without DISPLAY the tests skip, unless KRT_REQUIRE_DISPLAY promises one.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "display_test_util.h"
#include "krt.h"
#include "settings/process_values.h"

// Last: Xlib's macros (None, Bool, Status) would otherwise meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using krt::display_test::ExpectScaled;
using krt::display_test::Image;
using krt::display_test::Pattern;
using krt::display_test::Picture;
using krt::display_test::TopBand;

// Sets an environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    const char *name_;
    std::optional<std::string> old_;
};

// The test's own connection and the windows it makes.
class XClient {
public:
    explicit XClient(const char *name) : display_(XOpenDisplay(name)) {}
    ~XClient() {
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    XClient(const XClient &) = delete;
    XClient &operator=(const XClient &) = delete;

    Display *get() const { return display_; }

    // A mapped window without a frame, black inside, `border` pixels of white border around.
    // Windows made one after the other lie side by side, so none hides another.
    Window Create(int width, int height, int border = 0) {
        const int x = 10 + 620 * (created_++ % 2);
        XSetWindowAttributes a{};
        a.override_redirect = True;
        a.background_pixel = BlackPixel(display_, DefaultScreen(display_));
        a.border_pixel = WhitePixel(display_, DefaultScreen(display_));
        a.event_mask = StructureNotifyMask | ExposureMask;
        const Window w = XCreateWindow(
            display_, DefaultRootWindow(display_), x, 10, static_cast<unsigned>(width),
            static_cast<unsigned>(height), static_cast<unsigned>(border), CopyFromParent,
            InputOutput, CopyFromParent,
            CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWEventMask, &a);
        XMapWindow(display_, w);
        WaitFor(w, MapNotify);
        return w;
    }

    void Destroy(Window w) {
        XDestroyWindow(display_, w);
        XSync(display_, False);
    }

    // The window's pixels, as 8-bit channels: a TrueColor pixel's fields scaled from their
    // width to 8 bits (rounded), any other pixel's colour asked of the window's colour map.
    Picture Read(Window w, int width, int height) {
        Picture p{width, height, {}};
        XSync(display_, False);
        XImage *image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(width),
                                  static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return p;
        }
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, w, &attributes);
        const Visual &visual = *attributes.visual;
        std::vector<unsigned long> pixels;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) pixels.push_back(XGetPixel(image, x, y));
        XDestroyImage(image);
        if (visual.c_class == TrueColor) {
            for (const unsigned long pixel : pixels)
                p.rgb.push_back(Field(pixel, visual.red_mask) << 16 |
                                Field(pixel, visual.green_mask) << 8 |
                                Field(pixel, visual.blue_mask));
            return p;
        }
        std::vector<unsigned long> distinct = pixels;
        std::sort(distinct.begin(), distinct.end());
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::vector<XColor> colours(distinct.size());
        for (std::size_t i = 0; i < colours.size(); ++i) colours[i].pixel = distinct[i];
        XQueryColors(display_, attributes.colormap, colours.data(),
                     static_cast<int>(colours.size()));
        for (const unsigned long pixel : pixels) {
            const auto at = std::lower_bound(distinct.begin(), distinct.end(), pixel);
            const XColor &c = colours[static_cast<std::size_t>(at - distinct.begin())];
            p.rgb.push_back(std::uint32_t{c.red} >> 8 << 16 | std::uint32_t{c.green} >> 8 << 8 |
                            std::uint32_t{c.blue} >> 8);
        }
        return p;
    }

    // How far a grey may be off on this display's default visual: half a step of its
    // narrowest TrueColor channel (0 for 8 bits and more), or `colourMap` on other visuals.
    int Tolerance(int colourMap = 0) const {
        const Visual *visual = DefaultVisual(display_, DefaultScreen(display_));
        if (visual->c_class != TrueColor) return colourMap;
        unsigned long top = 0xFFFFFFFF;
        for (unsigned long mask : {visual->red_mask, visual->green_mask, visual->blue_mask})
            top = std::min(top, mask >> std::countr_zero(mask));
        return top >= 255 ? 0 : static_cast<int>((255 + top) / (2 * top));
    }

private:
    // A TrueColor pixel's field under `mask`, scaled to 0..255.
    static std::uint32_t Field(unsigned long pixel, unsigned long mask) {
        const unsigned long top = mask >> std::countr_zero(mask);
        const unsigned long value = (pixel & mask) >> std::countr_zero(mask);
        return static_cast<std::uint32_t>((value * 255 + top / 2) / top);
    }

    void WaitFor(Window w, int type) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        XEvent event;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(display_) > 0) {
                XNextEvent(display_, &event);
                if (event.type == type && event.xany.window == w) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ADD_FAILURE() << "window " << w << " never got event " << type;
    }

    Display *display_;
    int created_ = 0;
};

void *Handle(Window w) {
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(w));
}

class DisplayX11 : public ::testing::Test {
protected:
    void SetUp() override {
        krt::ResetProcessValues();
        KRTSetDisplayName(nullptr);
        KRT_REQUIRE_DISPLAY_OR_SKIP("DISPLAY", "X server");
        client_.emplace(nullptr);
        ASSERT_NE(client_->get(), nullptr) << "cannot open DISPLAY " << std::getenv("DISPLAY");
    }
    void TearDown() override {
        KRTSetDisplayName(nullptr);
        krt::ResetProcessValues();
    }

    XClient &X() { return *client_; }

    std::optional<XClient> client_;
};

TEST_F(DisplayX11, PaintsTheImageScaledToTheWindow) {
    const struct {
        const char *name;
        int width, height;  // of the image
        Image image;
        int windowWidth, windowHeight, border;
    } cases[] = {
        {"white top band", 256, 288, TopBand(256, 288), 256, 288, 0},
        {"white top band, doubled", 256, 288, TopBand(256, 288), 512, 576, 0},
        {"30 x 20 one to one, not sheared", 30, 20, Pattern(30, 20), 30, 20, 0},
        {"default image scaled by two", 256, 288, Pattern(256, 288), 512, 576, 0},
        {"non-square stretch, 3 by 2", 30, 20, Pattern(30, 20), 90, 40, 0},
        {"shrunk to half", 256, 288, Pattern(256, 288), 128, 144, 0},
        {"framed window: the client area", 256, 288, Pattern(256, 288), 256, 288, 12},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KRTSetIMGLen(c.width, c.height);
        const Window w = X().Create(c.windowWidth, c.windowHeight, c.border);
        EXPECT_EQ(KRTShowFingerData(Handle(w), c.image.data()), 0);
        ExpectScaled(X().Read(w, c.windowWidth, c.windowHeight), c.image, c.width, c.height);
        X().Destroy(w);
    }
}

TEST_F(DisplayX11, WhiteBandCoversExactlyTheTopRowsOfADoubledPicture) {
    const Image image = TopBand(256, 288);
    const Window w = X().Create(512, 576);
    ASSERT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    const Picture p = X().Read(w, 512, 576);
    for (int y : {0, 1, 2, 575})
        for (int x : {0, 255, 511})
            EXPECT_EQ(p.rgb[static_cast<std::size_t>(y * 512 + x)], y < 2 ? 0xFFFFFFu : 0u)
                << x << "," << y;
    X().Destroy(w);
}

// A window id that names no window, or a window gone, fails with 21: no output, no exit,
// and the application's own X error handler stays in place.
TEST_F(DisplayX11, WindowThatIsNoneGives21QuietlyAndKeepsTheCallersHandler) {
    static int callerErrors = 0;
    const XErrorHandler callers = [](Display *, XErrorEvent *) {
        ++callerErrors;
        return 0;
    };
    XSetErrorHandler(callers);
    const Image image = Pattern(256, 288);
    const Window gone = X().Create(20, 20);
    X().Destroy(gone);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(KRTShowFingerData(Handle(gone), image.data()), 21);
    EXPECT_EQ(KRTShowFingerData(Handle(0x3FFFFFF), image.data()), 21);
    EXPECT_EQ(KRTShowFingerData(nullptr, image.data()), 21);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    EXPECT_EQ(XSetErrorHandler(nullptr), callers);
    EXPECT_EQ(callerErrors, 0);  // the library's errors were its own
    // And the caller's handler still gets the caller's errors.
    XSetErrorHandler(callers);
    XMapWindow(X().get(), gone);
    XSync(X().get(), False);
    EXPECT_EQ(callerErrors, 1);
    XSetErrorHandler(nullptr);
}

TEST_F(DisplayX11, NoDisplayGives21Quietly) {
    const Image image = Pattern(256, 288);
    const Window w = X().Create(20, 20);
    ::testing::internal::CaptureStderr();
    {
        ScopedEnv noDisplay("DISPLAY", ":64999");
        EXPECT_EQ(KRTShowFingerData(Handle(w), image.data()), 21);
    }
    {
        ScopedEnv noDisplay("DISPLAY", nullptr);
        EXPECT_EQ(KRTShowFingerData(Handle(w), image.data()), 21);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    X().Destroy(w);
}

// Nothing is shared between paints: two threads paint two windows at once.
TEST_F(DisplayX11, TwoThreadsPaintTwoWindows) {
    const Image first = Pattern(256, 288);
    Image second(first.rbegin(), first.rend());
    const Window a = X().Create(256, 288);
    const Window b = X().Create(512, 576);
    int failuresA = 0, failuresB = 0;
    std::thread ta([&] {
        for (int i = 0; i < 10; ++i) failuresA += KRTShowFingerData(Handle(a), first.data()) != 0;
    });
    std::thread tb([&] {
        for (int i = 0; i < 10; ++i) failuresB += KRTShowFingerData(Handle(b), second.data()) != 0;
    });
    ta.join();
    tb.join();
    EXPECT_EQ(failuresA, 0);
    EXPECT_EQ(failuresB, 0);
    ExpectScaled(X().Read(a, 256, 288), first, 256, 288);
    ExpectScaled(X().Read(b, 512, 576), second, 256, 288);
    X().Destroy(a);
    X().Destroy(b);
}

// A window of a 32-bit visual (what compositing toolkits use) keeps its alpha bits set: the
// picture is opaque, not a transparent hole.
TEST_F(DisplayX11, ArgbWindowIsPaintedOpaque) {
    Display *d = X().get();
    XVisualInfo info;
    if (XMatchVisualInfo(d, DefaultScreen(d), 32, TrueColor, &info) == 0)
        GTEST_SKIP() << "this X server has no 32-bit TrueColor visual";
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), info.visual, AllocNone);
    a.border_pixel = 0;
    a.background_pixel = 0;
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), 10, 10, 256, 288, 0, 32, InputOutput, info.visual,
                      CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &a);
    XMapWindow(d, w);
    XSync(d, False);
    const Image image = Pattern(256, 288);
    ASSERT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    XImage *got = XGetImage(d, w, 0, 0, 256, 288, AllPlanes, ZPixmap);
    ASSERT_NE(got, nullptr);
    int wrong = 0;
    for (int y = 0; y < 288 && wrong < 5; ++y)
        for (int x = 0; x < 256 && wrong < 5; ++x) {
            const unsigned long want =
                0xFF000000ul | image[static_cast<std::size_t>(y * 256 + x)] * 0x010101ul;
            const unsigned long pixel = XGetPixel(got, x, y);
            if (pixel != want) {
                ADD_FAILURE() << "pixel " << x << "," << y << ": 0x" << std::hex << pixel
                              << ", want 0x" << want << std::dec;
                ++wrong;
            }
        }
    XDestroyImage(got);
    X().Destroy(w);
    XFreeColormap(d, a.colormap);
}

// A display whose only visual is 8-bit PseudoColor gets the grey levels through its shared
// colour map: exactly while the map has room for the picture's levels, and the nearest level
// it holds once it is full.
TEST_F(DisplayX11, PseudoColourDisplayShowsTheGreyLevels) {
    KRT_REQUIRE_DISPLAY_OR_SKIP("KRT_TEST_DISPLAY8", "8-bit X server");
    const char *name = std::getenv("KRT_TEST_DISPLAY8");
    XClient eight(name);
    ASSERT_NE(eight.get(), nullptr) << name;
    ASSERT_EQ(DefaultDepth(eight.get(), DefaultScreen(eight.get())), 8);
    ScopedEnv display("DISPLAY", name);

    // 64 levels, which a fresh colour map has room for.
    Image few = Pattern(256, 288);
    for (std::uint8_t &pixel : few) pixel = static_cast<std::uint8_t>(pixel & 0xFC);
    const Window w = eight.Create(512, 576);
    EXPECT_EQ(KRTShowFingerData(Handle(w), few.data()), 0);
    ExpectScaled(eight.Read(w, 512, 576), few, 256, 288);

    // All 256: more than the map has free, so some show as a neighbouring level.
    const Image all = Pattern(256, 288);
    EXPECT_EQ(KRTShowFingerData(Handle(w), all.data()), 0);
    ExpectScaled(eight.Read(w, 512, 576), all, 256, 288, 64);
    eight.Destroy(w);
}

// Every TrueColor pixel format a desktop has: 24 bits, 16 bits (5-6-5), 30 bits (10-10-10),
// each grey within half a step of the channel's width, on a server named with
// KRTSetDisplayName. 256 x 288 doubled and 30 x 20 (rows padded in the bitmap) stretched.
TEST_F(DisplayX11, PaintsEveryTrueColourPixelFormat) {
    for (const char *variable : {"DISPLAY", "KRT_TEST_DISPLAY16", "KRT_TEST_DISPLAY30"}) {
        SCOPED_TRACE(variable);
        const char *name = std::getenv(variable);
        if (name == nullptr) {
            if (std::getenv("KRT_REQUIRE_DISPLAY") != nullptr)
                ADD_FAILURE() << "unset although KRT_REQUIRE_DISPLAY promises the servers";
            continue;  // scripts/with-xvfb.sh starts one of each depth
        }
        XClient server(name);
        ASSERT_NE(server.get(), nullptr) << name;
        ASSERT_EQ(KRTSetDisplayName(name), 0);
        for (const auto &[width, height, windowWidth, windowHeight] :
             {std::array<int, 4>{256, 288, 512, 576}, std::array<int, 4>{30, 20, 90, 40}}) {
            KRTSetIMGLen(width, height);
            const Image image = Pattern(width, height);
            const Window w = server.Create(windowWidth, windowHeight);
            EXPECT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
            ExpectScaled(server.Read(w, windowWidth, windowHeight), image, width, height,
                         server.Tolerance());
            server.Destroy(w);
        }
    }
}

// A DirectColor window's pixels index its colour map's channels: the greys are allocated
// there (a fresh 24-bit map has room for all 256), not written as TrueColor values that
// the empty map shows black.
TEST_F(DisplayX11, DirectColourWindowShowsTheGreyLevels) {
    Display *d = X().get();
    XVisualInfo info;
    if (XMatchVisualInfo(d, DefaultScreen(d), 24, DirectColor, &info) == 0)
        GTEST_SKIP() << "this X server has no 24-bit DirectColor visual";
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.colormap = XCreateColormap(d, DefaultRootWindow(d), info.visual, AllocNone);
    a.border_pixel = 0;
    a.background_pixel = 0;
    const Window w =
        XCreateWindow(d, DefaultRootWindow(d), 10, 10, 512, 576, 0, 24, InputOutput, info.visual,
                      CWOverrideRedirect | CWColormap | CWBorderPixel | CWBackPixel, &a);
    XMapWindow(d, w);
    XSync(d, False);
    const Image image = Pattern(256, 288);
    EXPECT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    ExpectScaled(X().Read(w, 512, 576), image, 256, 288);
    X().Destroy(w);
    XFreeColormap(d, a.colormap);
}

// The library paints on the display it is told of, and only there; null goes back to DISPLAY,
// and a name longer than 255 bytes is refused with the setting kept.
TEST_F(DisplayX11, PaintsOnTheNamedDisplay) {
    KRT_REQUIRE_DISPLAY_OR_SKIP("KRT_TEST_DISPLAY16", "second X server");
    const char *name = std::getenv("KRT_TEST_DISPLAY16");
    XClient other(name);
    ASSERT_NE(other.get(), nullptr) << name;
    const Image image = Pattern(256, 288);
    const Window there = other.Create(256, 288);
    const Window here = X().Create(256, 288);

    ASSERT_EQ(KRTSetDisplayName(name), 0);
    EXPECT_EQ(KRTShowFingerData(Handle(there), image.data()), 0);
    ExpectScaled(other.Read(there, 256, 288), image, 256, 288, other.Tolerance());
    const std::string tooLong(256, 'x');
    EXPECT_EQ(KRTSetDisplayName(tooLong.c_str()), -4);
    EXPECT_EQ(KRTShowFingerData(Handle(there), image.data()), 0);  // still that display
    // DISPLAY's window is untouched: still its black background.
    const Picture untouched = X().Read(here, 256, 288);
    EXPECT_TRUE(std::all_of(untouched.rgb.begin(), untouched.rgb.end(),
                            [](std::uint32_t rgb) { return rgb == 0; }));

    ASSERT_EQ(KRTSetDisplayName(nullptr), 0);
    EXPECT_EQ(KRTShowFingerData(Handle(here), image.data()), 0);
    ExpectScaled(X().Read(here, 256, 288), image, 256, 288);
    ASSERT_EQ(KRTSetDisplayName(std::string(255, 'x').c_str()), 0);  // the longest name
    EXPECT_EQ(KRTShowFingerData(Handle(here), image.data()), 21);    // names no display
    other.Destroy(there);
    X().Destroy(here);
}

// The trap pattern of GTK and Qt applications (install a handler, provoke or expect an error,
// XSync, put the old handler back) on the main thread, while another thread paints good
// windows and gone ones: every application error reaches the application's trap, none of
// the library's does, and the handlers the application installs stay installed.
TEST_F(DisplayX11, ApplicationsErrorTrapsWorkWhileAnotherThreadPaints) {
    static std::atomic<int> baseErrors{0};
    static std::atomic<int> trapErrors{0};
    baseErrors = 0;
    trapErrors = 0;
    const XErrorHandler base = [](Display *, XErrorEvent *) {
        ++baseErrors;
        return 0;
    };
    const XErrorHandler trap = [](Display *, XErrorEvent *) {
        ++trapErrors;
        return 0;
    };
    const XErrorHandler later = [](Display *, XErrorEvent *) { return 0; };
    XSetErrorHandler(base);
    Display *d = X().get();
    const Image image = Pattern(256, 288);
    const Window w = X().Create(256, 288);
    const Window gone = X().Create(20, 20);
    X().Destroy(gone);

    std::atomic<bool> stop{false};
    std::atomic<int> paints{0};
    int paintFailures = 0, goneAccepted = 0;
    std::thread painter([&] {
        while (!stop) {
            paintFailures += KRTShowFingerData(Handle(w), image.data()) != 0;
            goneAccepted += KRTShowFingerData(Handle(gone), image.data()) != 21;
            ++paints;
        }
    });
    constexpr int kTraps = 2000;
    int misrouted = 0;
    for (int i = 0; i < kTraps; ++i) {
        const XErrorHandler old = XSetErrorHandler(trap);
        XMapWindow(d, gone);  // BadWindow
        XSync(d, False);
        misrouted += XSetErrorHandler(old) != trap;
        misrouted += old != base;
    }
    XSetErrorHandler(later);
    const int seen = paints;
    while (paints < seen + 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(XSetErrorHandler(base), later);  // not replaced by the paints
    stop = true;
    painter.join();
    XSetErrorHandler(nullptr);

    EXPECT_EQ(trapErrors, kTraps);
    EXPECT_EQ(baseErrors, 0);
    EXPECT_EQ(misrouted, 0);
    EXPECT_GT(paints, 20);
    EXPECT_EQ(paintFailures, 0);
    EXPECT_EQ(goneAccepted, 0);
    ExpectScaled(X().Read(w, 256, 288), image, 256, 288);
    X().Destroy(w);
}

// The number of colour cells this client can still allocate read-write.
int FreeCells(Display *d, Colormap map) {
    std::vector<unsigned long> cells;
    unsigned long pixel = 0;
    while (XAllocColorCells(d, map, False, nullptr, 0, &pixel, 1) != 0) cells.push_back(pixel);
    if (!cells.empty()) XFreeColors(d, map, cells.data(), static_cast<int>(cells.size()), 0);
    XSync(d, False);
    return static_cast<int>(cells.size());
}

// Many paints keep nothing: no descriptors (the kept connection is one), and on a colour map
// no cell the library allocated stays taken.
TEST_F(DisplayX11, RepeatedPaintsKeepNothing) {
    auto descriptors = [] {
        int count = 0;
        for (int fd = 0; fd < 4096; ++fd) count += fcntl(fd, F_GETFD) != -1;
        return count;
    };
    const Image image = Pattern(256, 288);
    const Window w = X().Create(64, 72);
    ASSERT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    const int before = descriptors();
    for (int i = 0; i < 300; ++i) ASSERT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    EXPECT_EQ(descriptors(), before);
    X().Destroy(w);

    KRT_REQUIRE_DISPLAY_OR_SKIP("KRT_TEST_DISPLAY8", "8-bit X server");
    const char *name = std::getenv("KRT_TEST_DISPLAY8");
    XClient eight(name);
    ASSERT_NE(eight.get(), nullptr) << name;
    ASSERT_EQ(KRTSetDisplayName(name), 0);
    Image few = Pattern(256, 288);
    for (std::uint8_t &pixel : few) pixel = static_cast<std::uint8_t>(pixel & 0xF0);
    const Window w8 = eight.Create(64, 72);
    const Colormap map = DefaultColormap(eight.get(), DefaultScreen(eight.get()));
    const int free = FreeCells(eight.get(), map);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(KRTShowFingerData(Handle(w8), few.data()), 0);
    EXPECT_EQ(FreeCells(eight.get(), map), free);
    eight.Destroy(w8);
}

// A child forked after a paint inherits the parent's kept connection, whose socket is the
// parent's: the child paints on one of its own, and the parent goes on painting.
TEST_F(DisplayX11, AForkedChildAndItsParentBothPaint) {
    const Image image = Pattern(256, 288);
    const Window w = X().Create(64, 72);
    ASSERT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) _exit(KRTShowFingerData(Handle(w), image.data()) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(KRTShowFingerData(Handle(w), image.data()), 0);
    ExpectScaled(X().Read(w, 64, 72), image, 256, 288);
    X().Destroy(w);
}

}  // namespace
