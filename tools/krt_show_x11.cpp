// SPDX-License-Identifier: MIT
// krt-show's window on X11: a plain top-level window, painted on every expose and resize.
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "krt.h"
#include "krt_show.h"

// Last: Xlib's macros would otherwise meet the names of the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

namespace krt_show {

// Opens a window and runs a single loop that drains the X events, checks the deadline, then sleeps
// briefly. Painting happens inside the event branch, and every exit but a failed XOpenDisplay
// reaches the cleanup at the end.
int ShowInWindow(const Picture &picture, const Options &options) {
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "krt-show: cannot open the display (is DISPLAY set?)\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(
        display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(options.windowWidth),
        static_cast<unsigned>(options.windowHeight), 0, BlackPixel(display, screen),
        BlackPixel(display, screen));
    XStoreName(display, window, options.title);
    Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    // Makes the window manager send a ClientMessage for the close button instead of cutting the
    // connection.
    XSetWMProtocols(display, window, &deleteWindow, 1);
    // Selected before mapping so that the first Expose is not missed. StructureNotifyMask brings
    // DestroyNotify.
    XSelectInput(display, window, ExposureMask | KeyPressMask | StructureNotifyMask);
    XMapWindow(display, window);

    KRTSetIMGLen(picture.width, picture.height);
    // The X window ID itself travels in the pointer; it is not an address.
    void *const handle = reinterpret_cast<void *>(static_cast<std::uintptr_t>(window));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.seconds);
    int result = 0;
    bool open = true, painted = false, destroyed = false;
    while (open) {
        while (open && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            // Exposes come in runs whose count falls to 0, so counts 2, 1, 0 cause one paint. A
            // resize also yields Expose, as the default bit gravity discards the contents.
            if (event.type == Expose && event.xexpose.count == 0) {
                if (KRTShowFingerData(handle, picture.grey.data()) != 0) {
                    std::fprintf(stderr, "krt-show: painting failed\n");
                    result = 1;
                    open = false;
                }
                painted = true;
            } else if (event.type == DestroyNotify && event.xdestroywindow.window == window) {
                destroyed = true;  // by another client: it is gone, and destroying it fails
                open = false;
            } else if (event.type == KeyPress ||
                       (event.type == ClientMessage &&
                        static_cast<Atom>(event.xclient.data.l[0]) == deleteWindow)) {
                open = false;
            }
        }
        // Leaves before the deadline check, so a failed paint is reported only once.
        if (!open) break;
        // With seconds at 0 the deadline has already passed, hence the first test.
        if (options.seconds > 0 && std::chrono::steady_clock::now() >= deadline) {
            if (!painted) {
                std::fprintf(stderr, "krt-show: the window was never shown\n");
                result = 1;
            }
            break;
        }
        pollfd p{ConnectionNumber(display), POLLIN, 0};
        // Runs only once XPending found nothing, since poll cannot see events Xlib has already
        // queued. The 100 ms limit bounds how late the deadline is noticed.
        poll(&p, 1, 100);
    }
    if (!destroyed) XDestroyWindow(display, window);
    XCloseDisplay(display);
    return result;
}

}  // namespace krt_show
