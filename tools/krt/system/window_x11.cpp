// SPDX-License-Identifier: MIT
// A window for --show on X11. Xlib is loaded when a window is wanted, so that krt runs on
// machines without it; only the few calls needed are declared here, with the protocol's
// values for events and masks.
#include <dlfcn.h>

#include <cstdint>

#include "krt.h"
#include "system/image_file.h"
#include "system/system.h"

namespace krt::cli {
namespace {

// Shows an image in an X11 window through a libX11 that is loaded at run time, until a key, a
// mouse button, a client message, an interrupt, a failed paint or the time limit ends it. Both
// public functions build an Xlib of their own, fill its pointers with Open and go no further if
// that fails. They close the display themselves, and the destructor then unloads the library, so
// no X call may follow it. The painting is done by KRTShowFingerData, which gets the window's id
// in place of a pointer.
struct Display;
using Window = unsigned long;
using Atom = unsigned long;
// XNextEvent writes a whole XEvent, which Xlib pads to 24 longs. The union must not be smaller, or
// the call would write past it. Each X event starts with its int type, so that member can be read
// whatever arrived.
union Event {
    int type;
    long pad[24];
};

inline constexpr long kKeyPressMask = 1L << 0;
inline constexpr long kButtonPressMask = 1L << 2;
inline constexpr long kExposureMask = 1L << 15;
inline constexpr int kKeyPress = 2;
inline constexpr int kButtonPress = 4;
inline constexpr int kExpose = 12;
inline constexpr int kClientMessage = 33;

struct Xlib {
    void *library = nullptr;
    Display *(*OpenDisplay)(const char *) = nullptr;
    int (*DefaultScreen)(Display *) = nullptr;
    Window (*RootWindow)(Display *, int) = nullptr;
    unsigned long (*BlackPixel)(Display *, int) = nullptr;
    Window (*CreateSimpleWindow)(Display *, Window, int, int, unsigned, unsigned, unsigned,
                                 unsigned long, unsigned long) = nullptr;
    int (*SelectInput)(Display *, Window, long) = nullptr;
    int (*StoreName)(Display *, Window, const char *) = nullptr;
    Atom (*InternAtom)(Display *, const char *, int) = nullptr;
    int (*SetWMProtocols)(Display *, Window, Atom *, int) = nullptr;
    int (*MapWindow)(Display *, Window) = nullptr;
    int (*Flush)(Display *) = nullptr;
    int (*Pending)(Display *) = nullptr;
    int (*NextEvent)(Display *, Event *) = nullptr;
    int (*DestroyWindow)(Display *, Window) = nullptr;
    int (*CloseDisplay)(Display *) = nullptr;

    template <typename F>
    bool Load(F &f, const char *name) {
        // F is taken from the member passed in, so the signature declared above is the one used
        // for the call. Nothing compares it with the library's own.
        f = reinterpret_cast<F>(dlsym(library, name));
        return f != nullptr;
    }
    bool Open() {
        library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return false;
        // The chain stops at the first missing symbol and leaves the later pointers null, so they
        // may be called only after Open returned true. The destructor closes the library in either
        // case.
        return Load(OpenDisplay, "XOpenDisplay") && Load(DefaultScreen, "XDefaultScreen") &&
               Load(RootWindow, "XRootWindow") && Load(BlackPixel, "XBlackPixel") &&
               Load(CreateSimpleWindow, "XCreateSimpleWindow") &&
               Load(SelectInput, "XSelectInput") && Load(StoreName, "XStoreName") &&
               Load(InternAtom, "XInternAtom") && Load(SetWMProtocols, "XSetWMProtocols") &&
               Load(MapWindow, "XMapWindow") && Load(Flush, "XFlush") &&
               Load(Pending, "XPending") && Load(NextEvent, "XNextEvent") &&
               Load(DestroyWindow, "XDestroyWindow") && Load(CloseDisplay, "XCloseDisplay");
    }
    ~Xlib() {
        if (library != nullptr) dlclose(library);
    }
};

}  // namespace

// Makes a trial connection and drops it at once, so a caller can learn the reason for a failure
// before it has an image to show.
bool CanShow(std::string &error) {
    Xlib x;
    if (!x.Open()) {
        error = "libX11 cannot be loaded";
        return false;
    }
    Display *display = x.OpenDisplay(nullptr);
    if (display == nullptr) {
        error = "no X display (is DISPLAY set?)";
        return false;
    }
    x.CloseDisplay(display);
    return true;
}

bool ShowImage(const unsigned char *pixels, int width, int height, int seconds,
               std::string &error) {
    Xlib x;
    if (!x.Open()) {
        error = "libX11 cannot be loaded";
        return false;
    }
    Display *display = x.OpenDisplay(nullptr);
    if (display == nullptr) {
        error = "no X display (is DISPLAY set?)";
        return false;
    }
    const int screen = x.DefaultScreen(display);
    // X refuses a window with a zero side, so width and height must be positive.
    const Window window =
        x.CreateSimpleWindow(display, x.RootWindow(display, screen), 0, 0,
                             static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
                             x.BlackPixel(display, screen), x.BlackPixel(display, screen));
    x.StoreName(display, window, "krt capture");
    // Asks the window manager to send a client message when the user closes the window. Without it
    // the connection would usually be cut, and Xlib ends the process on that.
    Atom close = x.InternAtom(display, "WM_DELETE_WINDOW", 0);
    x.SetWMProtocols(display, window, &close, 1);
    // Events are selected before the window is mapped, so that the first Expose, which triggers
    // the first painting, is not missed.
    x.SelectInput(display, window, kExposureMask | kKeyPressMask | kButtonPressMask);
    x.MapWindow(display, window);
    x.Flush(display);
    // Widened before the multiplication, so that the product is formed in 64 bits: 3 seconds
    // become 3000 ms.
    const std::uint64_t end = sys::NowMs() + static_cast<std::uint64_t>(seconds) * 1000;
    bool ok = true;
    bool done = false;
    while (!done && !sys::Interrupted() && (seconds == 0 || sys::NowMs() < end)) {
        // XNextEvent blocks on an empty queue, which would hold up the checks for an interrupt and
        // the time limit. Asking first and sleeping 20 ms keeps both in view.
        if (x.Pending(display) == 0) {
            sys::SleepMs(20);
            continue;
        }
        Event event{};
        x.NextEvent(display, &event);
        if (event.type == kExpose) {
            // An X window is a number, not an address; the pointer only carries it.
            void *id = reinterpret_cast<void *>(static_cast<std::uintptr_t>(window));
            if (KRTShowFingerData(id, pixels) != KRT_OK) {
                error = "painting failed";
                ok = false;
                done = true;
            }
        } else if (event.type == kKeyPress || event.type == kButtonPress ||
                   event.type == kClientMessage) {
            done = true;
        }
    }
    x.DestroyWindow(display, window);
    x.CloseDisplay(display);
    return ok;
}

}  // namespace krt::cli
