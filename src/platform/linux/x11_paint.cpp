// SPDX-License-Identifier: MIT
// The painting group on Linux: the few GDI objects the painter uses (window and memory
// contexts, palettes, device bitmaps, global blocks), made on the X protocol through libxcb.
// A window handle is an X11 window id cast to a pointer.
//
// libxcb is loaded with dlopen at the first paint and never unloaded, so libkrt loads and
// works on a machine without X; every member fails there. XCB rather than Xlib, because
// Xlib reports errors and lost connections through process-wide handlers that belong to the
// application: here every request whose failure matters is a checked request, its error
// comes back to the call that made it, and a broken connection is a flag to test. Nothing of
// the library is ever installed in the application's Xlib, so it may be unloaded at any time.
//
// Connections: a paint takes one from a small pool of idle connections to the display named
// by KRTSetDisplayName (or DISPLAY), and gives it back afterwards, so a paint costs no
// connection set-up; two threads painting at once take two. The pool keeps a few, drops one
// that has failed (a server gone or restarted: the next paint connects anew), never uses one
// that a forked child inherited (its socket is the parent's), and closes the rest when the
// library is unloaded. Within one paint scope (Painting::BeginPaintScope) the window's
// attributes and geometry are asked for once, in one round trip; the picture then goes out as
// checked requests whose errors are collected in a second.
//
// The picture: StretchBlt scales the device bitmap to the destination by nearest neighbour
// (destination pixel d takes source pixel d * source size / destination size, so exact
// multiples repeat every pixel the same number of times) and puts it in bands of rows, in the
// window's own visual, depth and pixel format. TrueColor visuals get each colour through the
// visual's masks. Every other visual (DirectColor, 8-bit PseudoColor, grey scales) gets the
// picture's grey levels as read-only colours of the window's colour map, allocated together
// in one round trip and given back when the context is released: the cells then keep their
// colour until another client takes them, so on such a display the picture, drawn once, is
// not kept, as on Windows.
#include <dlfcn.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "platform/painting.h"
#include "platform/platform.h"

namespace krt::platform {
namespace {

// ---- libxcb, loaded at first use ----

struct XcbApi {
    xcb_connection_t *(*connect)(const char *, int *);
    int (*connection_has_error)(xcb_connection_t *);
    void (*disconnect)(xcb_connection_t *);
    const xcb_setup_t *(*get_setup)(xcb_connection_t *);
    uint32_t (*generate_id)(xcb_connection_t *);
    uint32_t (*get_maximum_request_length)(xcb_connection_t *);
    void (*prefetch_maximum_request_length)(xcb_connection_t *);
    xcb_generic_event_t *(*poll_for_event)(xcb_connection_t *);
    int (*flush)(xcb_connection_t *);
    int (*get_file_descriptor)(xcb_connection_t *);
    xcb_generic_error_t *(*request_check)(xcb_connection_t *, xcb_void_cookie_t);
    void (*discard_reply)(xcb_connection_t *, unsigned int);
    xcb_screen_iterator_t (*setup_roots_iterator)(const xcb_setup_t *);
    void (*screen_next)(xcb_screen_iterator_t *);
    xcb_depth_iterator_t (*screen_allowed_depths_iterator)(const xcb_screen_t *);
    void (*depth_next)(xcb_depth_iterator_t *);
    xcb_visualtype_iterator_t (*depth_visuals_iterator)(const xcb_depth_t *);
    void (*visualtype_next)(xcb_visualtype_iterator_t *);
    xcb_format_t *(*setup_pixmap_formats)(const xcb_setup_t *);
    int (*setup_pixmap_formats_length)(const xcb_setup_t *);
    xcb_get_window_attributes_cookie_t (*get_window_attributes)(xcb_connection_t *, xcb_window_t);
    xcb_get_window_attributes_reply_t *(*get_window_attributes_reply)(
        xcb_connection_t *, xcb_get_window_attributes_cookie_t, xcb_generic_error_t **);
    xcb_get_geometry_cookie_t (*get_geometry)(xcb_connection_t *, xcb_drawable_t);
    xcb_get_geometry_reply_t *(*get_geometry_reply)(xcb_connection_t *, xcb_get_geometry_cookie_t,
                                                    xcb_generic_error_t **);
    xcb_void_cookie_t (*create_gc_checked)(xcb_connection_t *, xcb_gcontext_t, xcb_drawable_t,
                                           uint32_t, const void *);
    xcb_void_cookie_t (*free_gc)(xcb_connection_t *, xcb_gcontext_t);
    xcb_void_cookie_t (*put_image_checked)(xcb_connection_t *, uint8_t, xcb_drawable_t,
                                           xcb_gcontext_t, uint16_t, uint16_t, int16_t, int16_t,
                                           uint8_t, uint8_t, uint32_t, const uint8_t *);
    xcb_alloc_color_cookie_t (*alloc_color)(xcb_connection_t *, xcb_colormap_t, uint16_t, uint16_t,
                                            uint16_t);
    xcb_alloc_color_reply_t *(*alloc_color_reply)(xcb_connection_t *, xcb_alloc_color_cookie_t,
                                                  xcb_generic_error_t **);
    xcb_void_cookie_t (*free_colors)(xcb_connection_t *, xcb_colormap_t, uint32_t, uint32_t,
                                     const uint32_t *);
};

template <typename Function>
bool Resolve(void *library, const char *name, Function *function) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) return false;
    static_assert(sizeof(Function) == sizeof(void *));
    std::memcpy(function, &symbol, sizeof symbol);
    return true;
}

// The loaded library, or null when this machine has none (or one without what we need).
const XcbApi *Xcb() {
    static const XcbApi *const api = []() -> const XcbApi * {
        void *library = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static XcbApi loaded{};
        XcbApi &x = loaded;
        const bool ok =
            Resolve(library, "xcb_connect", &x.connect) &&
            Resolve(library, "xcb_connection_has_error", &x.connection_has_error) &&
            Resolve(library, "xcb_disconnect", &x.disconnect) &&
            Resolve(library, "xcb_get_setup", &x.get_setup) &&
            Resolve(library, "xcb_generate_id", &x.generate_id) &&
            Resolve(library, "xcb_get_maximum_request_length", &x.get_maximum_request_length) &&
            Resolve(library, "xcb_prefetch_maximum_request_length",
                    &x.prefetch_maximum_request_length) &&
            Resolve(library, "xcb_poll_for_event", &x.poll_for_event) &&
            Resolve(library, "xcb_flush", &x.flush) &&
            Resolve(library, "xcb_get_file_descriptor", &x.get_file_descriptor) &&
            Resolve(library, "xcb_request_check", &x.request_check) &&
            Resolve(library, "xcb_discard_reply", &x.discard_reply) &&
            Resolve(library, "xcb_setup_roots_iterator", &x.setup_roots_iterator) &&
            Resolve(library, "xcb_screen_next", &x.screen_next) &&
            Resolve(library, "xcb_screen_allowed_depths_iterator",
                    &x.screen_allowed_depths_iterator) &&
            Resolve(library, "xcb_depth_next", &x.depth_next) &&
            Resolve(library, "xcb_depth_visuals_iterator", &x.depth_visuals_iterator) &&
            Resolve(library, "xcb_visualtype_next", &x.visualtype_next) &&
            Resolve(library, "xcb_setup_pixmap_formats", &x.setup_pixmap_formats) &&
            Resolve(library, "xcb_setup_pixmap_formats_length", &x.setup_pixmap_formats_length) &&
            Resolve(library, "xcb_get_window_attributes", &x.get_window_attributes) &&
            Resolve(library, "xcb_get_window_attributes_reply", &x.get_window_attributes_reply) &&
            Resolve(library, "xcb_get_geometry", &x.get_geometry) &&
            Resolve(library, "xcb_get_geometry_reply", &x.get_geometry_reply) &&
            Resolve(library, "xcb_create_gc_checked", &x.create_gc_checked) &&
            Resolve(library, "xcb_free_gc", &x.free_gc) &&
            Resolve(library, "xcb_put_image_checked", &x.put_image_checked) &&
            Resolve(library, "xcb_alloc_color", &x.alloc_color) &&
            Resolve(library, "xcb_alloc_color_reply", &x.alloc_color_reply) &&
            Resolve(library, "xcb_free_colors", &x.free_colors);
        return ok ? &loaded : nullptr;  // the library stays loaded
    }();
    return api;
}

// Whether a checked request failed; its error is consumed.
bool Failed(xcb_connection_t *c, xcb_void_cookie_t cookie) {
    xcb_generic_error_t *error = Xcb()->request_check(c, cookie);
    std::free(error);
    return error != nullptr;
}

// ---- connections and their pool ----

// A display name, NUL-terminated; as KRTSetDisplayName set it, empty stands for DISPLAY.
using DisplayName = std::array<char, kMaxDisplayNameLength + 1>;

// One connection to a display.
class Connection {
public:
    // Connects to the display `name` names; null when that fails.
    static Connection *Open(const DisplayName &name) {
        const XcbApi *x = Xcb();
        if (x == nullptr) return nullptr;
        xcb_connection_t *c = x->connect(name.data(), nullptr);
        if (c == nullptr) return nullptr;
        if (x->connection_has_error(c) != 0) {
            x->disconnect(c);  // an object that only reports the error; freeing it is all
            return nullptr;
        }
        x->prefetch_maximum_request_length(c);  // asked now, answered by the first round trip
        auto *connection = new (std::nothrow) Connection(c, name);
        if (connection == nullptr) x->disconnect(c);
        return connection;
    }

    ~Connection() {
        // A forked child's copy of the parent's connection only closes its descriptor:
        // disconnecting would shut the socket down under the parent. (The few bytes of the
        // copy's state stay.)
        if (pid_ == getpid())
            Xcb()->disconnect(c_);
        else
            close(Xcb()->get_file_descriptor(c_));
    }

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    xcb_connection_t *get() const { return c_; }
    const DisplayName &name() const { return name_; }
    bool Inherited() const { return pid_ != getpid(); }

    // Memory for the bands of a paint, at least `bytes` of it, kept from one paint on this
    // connection to the next (a paint has its connection to itself), so that a paint neither
    // allocates nor faults in fresh pages; null when memory runs out.
    std::uint8_t *Band(std::size_t bytes) {
        if (bytes > bandSize_) {
            band_.reset(new (std::nothrow) std::uint8_t[bytes]);
            bandSize_ = band_ != nullptr ? bytes : 0;
        }
        return band_.get();
    }

    // Whether the connection still works: it sends what is still buffered (the requests
    // that free a paint's objects, which nobody waits for), drops what the server sent
    // unasked (their errors, say) and learns from the socket whether the server is still
    // there.
    bool Healthy() {
        const XcbApi *x = Xcb();
        x->flush(c_);
        while (xcb_generic_event_t *event = x->poll_for_event(c_)) std::free(event);
        return x->connection_has_error(c_) == 0;
    }

private:
    Connection(xcb_connection_t *c, const DisplayName &name) : c_(c), name_(name) {}

    xcb_connection_t *c_;
    DisplayName name_;
    pid_t pid_ = getpid();
    std::unique_ptr<std::uint8_t[]> band_;
    std::size_t bandSize_ = 0;
};

constexpr std::size_t kIdleConnections = 4;

// The display name and the idle connections. Constant-initialised and trivially destroyed,
// so a paint that ends while the library is being unloaded still finds its lock.
struct Pool {
    std::mutex mutex;
    DisplayName name{};
    std::array<Connection *, kIdleConnections> idle{};
    bool unloaded = false;
};
Pool g_pool;

// Closes the idle connections when the library is unloaded (or the program ends).
struct CloseAtUnload {
    CloseAtUnload() = default;
    CloseAtUnload(const CloseAtUnload &) = delete;
    CloseAtUnload &operator=(const CloseAtUnload &) = delete;
    ~CloseAtUnload() {
        std::array<Connection *, kIdleConnections> idle{};
        {
            std::lock_guard lock(g_pool.mutex);
            g_pool.unloaded = true;
            idle = g_pool.idle;
            g_pool.idle = {};
        }
        for (Connection *connection : idle) delete connection;
    }
} g_closeAtUnload;

// Drops the idle connections that `keep` says no to (outside the lock: a disconnect writes).
template <typename Keep>
void DropIdle(Keep keep) {
    std::array<Connection *, kIdleConnections> dropped{};
    {
        std::lock_guard lock(g_pool.mutex);
        for (std::size_t i = 0; i < kIdleConnections; ++i)
            if (g_pool.idle[i] != nullptr && !keep(*g_pool.idle[i]))
                dropped[i] = std::exchange(g_pool.idle[i], nullptr);
    }
    for (Connection *connection : dropped) delete connection;
}

// The display to paint on now: the name set, else DISPLAY's (read anew, as a program may
// change it); false when DISPLAY holds more than a display name can be.
bool CurrentDisplay(DisplayName *name) {
    {
        std::lock_guard lock(g_pool.mutex);
        *name = g_pool.name;
    }
    if ((*name)[0] != '\0') return true;
    const char *display = std::getenv("DISPLAY");
    if (display == nullptr) return true;  // empty: the connection fails, as XOpenDisplay's
    const std::size_t length = strnlen(display, kMaxDisplayNameLength + 1);
    if (length > kMaxDisplayNameLength) return false;
    std::memcpy(name->data(), display, length);
    return true;
}

// A working connection to the display named now: an idle one, or a new one; null when the
// display cannot be reached.
Connection *TakeConnection() {
    DisplayName name{};
    if (!CurrentDisplay(&name) || name[0] == '\0') return nullptr;
    Connection *found = nullptr;
    std::array<Connection *, kIdleConnections> inherited{};
    {
        std::lock_guard lock(g_pool.mutex);
        for (std::size_t i = 0; i < kIdleConnections; ++i) {
            Connection *&slot = g_pool.idle[i];
            if (slot != nullptr && slot->Inherited())
                inherited[i] = std::exchange(slot, nullptr);
            else if (found == nullptr && slot != nullptr && slot->name() == name)
                found = std::exchange(slot, nullptr);
        }
    }
    for (Connection *connection : inherited) delete connection;
    if (found != nullptr && !found->Healthy()) {
        delete found;
        found = nullptr;
    }
    if (found == nullptr) found = Connection::Open(name);
    if (found == nullptr) NoteOsError();
    return found;
}

// Gives a connection back to the pool, or closes it when the pool has no use for it: when it
// failed, is to a display no longer named, or the pool is full or gone.
void GiveBack(Connection *connection) {
    if (connection == nullptr) return;
    DisplayName name{};
    if (connection->Healthy() && CurrentDisplay(&name) && connection->name() == name) {
        std::lock_guard lock(g_pool.mutex);
        if (!g_pool.unloaded)
            for (Connection *&slot : g_pool.idle)
                if (slot == nullptr) {
                    slot = connection;
                    return;
                }
    }
    delete connection;
}

// ---- a window, as one paint sees it ----

// What the paint needs of a window: its size and how its pixels are made.
struct WindowInfo {
    xcb_window_t id = 0;
    int width = 0;
    int height = 0;
    std::uint8_t depth = 0;
    xcb_colormap_t colormap = 0;
    std::uint8_t visualClass = 0;
    std::uint32_t redMask = 0, greenMask = 0, blueMask = 0;
    int bitsPerPixel = 0;  // of the depth's pixel format
    int scanlinePad = 0;
    bool msbFirst = false;  // the server's image byte order
    std::uint32_t blackPixel = 0, whitePixel = 0;
};

// Fills the visual, pixel format and screen parts of `info` from the connection's set-up;
// false when the set-up lacks them.
bool DescribeVisual(xcb_connection_t *c, xcb_visualid_t visual, xcb_window_t root,
                    WindowInfo *info) {
    const XcbApi *x = Xcb();
    const xcb_setup_t *setup = x->get_setup(c);
    if (setup == nullptr) return false;
    bool haveVisual = false, haveScreen = false;
    for (xcb_screen_iterator_t s = x->setup_roots_iterator(setup); s.rem > 0; x->screen_next(&s)) {
        if (s.data->root == root) {
            info->blackPixel = s.data->black_pixel;
            info->whitePixel = s.data->white_pixel;
            haveScreen = true;
        }
        for (xcb_depth_iterator_t d = x->screen_allowed_depths_iterator(s.data); d.rem > 0;
             x->depth_next(&d))
            for (xcb_visualtype_iterator_t v = x->depth_visuals_iterator(d.data); v.rem > 0;
                 x->visualtype_next(&v))
                if (v.data->visual_id == visual) {
                    info->visualClass = v.data->_class;
                    info->redMask = v.data->red_mask;
                    info->greenMask = v.data->green_mask;
                    info->blueMask = v.data->blue_mask;
                    haveVisual = true;
                }
    }
    const xcb_format_t *formats = x->setup_pixmap_formats(setup);
    const int count = x->setup_pixmap_formats_length(setup);
    for (int i = 0; i < count; ++i)
        if (formats[i].depth == info->depth) {
            info->bitsPerPixel = formats[i].bits_per_pixel;
            info->scanlinePad = formats[i].scanline_pad;
        }
    info->msbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    return haveVisual && haveScreen && info->bitsPerPixel != 0 && info->scanlinePad != 0;
}

// One window on one connection, learnt once: shared by the paint scope and the window
// contexts made within it, and ended by the last of them.
class Session {
public:
    // A session with `window`; null only when memory runs out. valid() says whether the
    // display was reached and the window is one that can be painted into.
    static Session *Open(xcb_window_t window) {
        auto *session = new (std::nothrow) Session;
        if (session == nullptr) return nullptr;
        session->info_.id = window;
        if (window != 0) session->connection_ = TakeConnection();
        if (session->connection_ != nullptr) session->valid_ = session->Learn();
        return session;
    }

    void Acquire() { ++refs_; }
    void Release() {
        if (--refs_ > 0) return;
        GiveBack(connection_);
        delete this;
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    bool valid() const { return valid_; }
    xcb_connection_t *get() const { return connection_->get(); }
    Connection &connection() const { return *connection_; }
    const WindowInfo &info() const { return info_; }

private:
    Session() = default;
    ~Session() = default;

    // Asks for the window's attributes and geometry together: one round trip.
    bool Learn() {
        const XcbApi *x = Xcb();
        xcb_connection_t *c = connection_->get();
        const auto attributesCookie = x->get_window_attributes(c, info_.id);
        const auto geometryCookie = x->get_geometry(c, info_.id);
        xcb_get_window_attributes_reply_t *attributes =
            x->get_window_attributes_reply(c, attributesCookie, nullptr);
        xcb_get_geometry_reply_t *geometry = x->get_geometry_reply(c, geometryCookie, nullptr);
        // (An error of either lands in the event queue, which Healthy() empties.)
        bool ok = attributes != nullptr && geometry != nullptr &&
                  attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        if (ok) {
            info_.width = geometry->width;
            info_.height = geometry->height;
            info_.depth = geometry->depth;
            info_.colormap = attributes->colormap;
            ok = DescribeVisual(c, attributes->visual, geometry->root, &info_);
        }
        std::free(attributes);
        std::free(geometry);
        return ok;
    }

    Connection *connection_ = nullptr;
    WindowInfo info_;
    bool valid_ = false;
    int refs_ = 1;
};

// The paint scope of this thread: its session and how deeply it is nested.
thread_local Session *t_scope = nullptr;
thread_local int t_scopeDepth = 0;

// A session with `window`: the scope's when it is about that window, else a new one.
Session *SessionFor(xcb_window_t window) {
    if (t_scope != nullptr && t_scope->info().id == window) {
        t_scope->Acquire();
        return t_scope;
    }
    return Session::Open(window);
}

xcb_window_t WindowId(OsHandle window) {
    const auto id = reinterpret_cast<std::uintptr_t>(window);
    return id <= 0xFFFFFFFFu ? static_cast<xcb_window_t>(id) : 0;  // ids are 29 bits
}

// ---- the objects ----

enum class Kind { kBlock, kWindowDc, kMemoryDc, kPalette, kBitmap };

struct Object {
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    Kind kind;
};

struct Block : Object {
    Block() : Object(Kind::kBlock) {}
    ~Block() override { std::free(data); }
    void *data = nullptr;
    int locks = 0;
};

struct Palette : Object {
    Palette() : Object(Kind::kPalette) {}
    std::array<PaletteEntry, 256> entries{};
    int count = 0;
};

// A device bitmap, top row first. One of 8 bits or fewer keeps a byte a pixel, the index of
// its colour in `rgb` (0x00RRGGBB), so that a paint maps each of the 256 colours once and
// not each pixel; one of 24 or 32 bits keeps 0x00RRGGBB a pixel.
struct Bitmap : Object {
    Bitmap() : Object(Kind::kBitmap) {}
    std::unique_ptr<std::uint8_t[]> indices;  // indexed bitmaps
    std::array<std::uint32_t, 256> rgb{};     // an index beyond the colour table is black
    std::unique_ptr<std::uint32_t[]> pixels;  // direct-colour bitmaps
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct WindowDc : Object {
    explicit WindowDc(Session *s) : Object(Kind::kWindowDc), session(s) {}
    ~WindowDc() override {
        const XcbApi *x = Xcb();
        xcb_connection_t *c = session->get();
        if (allocatedCount > 0)
            x->free_colors(c, session->info().colormap, 0, allocatedCount, allocated.data());
        if (gc != 0) {
            if (!gcChecked) x->discard_reply(c, gcCookie.sequence);
            x->free_gc(c, gc);
        }
        session->Release();
    }
    WindowDc(const WindowDc &) = delete;
    WindowDc &operator=(const WindowDc &) = delete;

    const WindowInfo &info() const { return session->info(); }

    Session *session;
    xcb_gcontext_t gc = 0;
    xcb_void_cookie_t gcCookie{};
    bool gcChecked = false;      // whether the creation's result was taken
    Palette *palette = nullptr;  // selected; null: the stock palette
    // For visuals without colour masks: the grey levels allocated so far and their pixels,
    // and the pixels to give back.
    std::array<std::uint32_t, 256> greyPixels{};
    std::array<bool, 256> greyAllocated{};
    std::array<std::uint32_t, 256> allocated{};
    std::uint32_t allocatedCount = 0;
};

struct MemoryDc : Object {
    MemoryDc() : Object(Kind::kMemoryDc) {}
    Bitmap *bitmap = nullptr;  // selected; null: the stock bitmap
};

// What a new context has selected before anyone selects into it.
Palette g_stockPalette;
Bitmap g_stockBitmap;

template <typename T>
T *As(OsHandle handle, Kind kind) {
    auto *object = static_cast<Object *>(handle);
    return object != nullptr && object->kind == kind ? static_cast<T *>(object) : nullptr;
}

// The grey level of a colour, 0 to 255.
unsigned Luma(std::uint32_t rgb) {
    return ((rgb >> 16 & 0xFF) * 77 + (rgb >> 8 & 0xFF) * 150 + (rgb & 0xFF) * 29) >> 8;
}

// Only TrueColor pixels are made of the masks alone: in a DirectColor pixel the masked
// fields index the colour map's channels, whose entries are the map owner's.
bool HasColourMasks(const WindowInfo &info) {
    return info.visualClass == XCB_VISUAL_CLASS_TRUE_COLOR && info.redMask != 0 &&
           info.greenMask != 0 && info.blueMask != 0;
}

// The pixel values of 0..255 in one channel of a true-colour visual.
std::array<std::uint32_t, 256> ChannelTable(std::uint32_t mask) {
    std::array<std::uint32_t, 256> table{};
    const int shift = std::countr_zero(mask);
    const std::uint32_t top = mask >> shift;  // all ones, as many as the channel has bits
    for (std::uint32_t v = 0; v < 256; ++v)
        table[v] = static_cast<std::uint32_t>((std::uint64_t{v} * top + 127) / 255) << shift;
    return table;
}

// The grey levels of `bitmap`'s pixels.
std::array<bool, 256> LevelsOf(const Bitmap &bitmap) {
    std::array<bool, 256> used{};
    const std::size_t count =
        static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height);
    if (bitmap.indices != nullptr) {
        std::array<bool, 256> seen{};
        for (std::size_t i = 0; i < count; ++i) seen[bitmap.indices[i]] = true;
        for (std::size_t i = 0; i < 256; ++i)
            if (seen[i]) used[Luma(bitmap.rgb[i])] = true;
        return used;
    }
    for (std::size_t i = 0; i < count; ++i) used[Luma(bitmap.pixels[i])] = true;
    return used;
}

// Allocates the `wanted` grey levels as read-only colours of the window's colour map, all
// asked for before any answer is awaited; only those, as the map is shared with every other
// client. A level the map has no room for takes the nearest level that was allocated, or
// black or white.
void AllocateGreys(WindowDc &dc, const std::array<bool, 256> &wanted) {
    const XcbApi *x = Xcb();
    xcb_connection_t *c = dc.session->get();
    std::array<bool, 256> &have = dc.greyAllocated;
    std::array<xcb_alloc_color_cookie_t, 256> cookies{};
    std::array<bool, 256> asked{};
    for (std::size_t level = 0; level < 256; ++level) {
        if (!wanted[level] || have[level]) continue;
        const auto value = static_cast<std::uint16_t>(level * 257);
        cookies[level] = x->alloc_color(c, dc.info().colormap, value, value, value);
        asked[level] = true;
    }
    for (std::size_t level = 0; level < 256; ++level) {
        if (!asked[level]) continue;
        xcb_generic_error_t *error = nullptr;
        xcb_alloc_color_reply_t *reply = x->alloc_color_reply(c, cookies[level], &error);
        if (reply != nullptr) {
            dc.greyPixels[level] = reply->pixel;
            have[level] = true;
            dc.allocated[dc.allocatedCount++] = reply->pixel;
        }
        std::free(reply);
        std::free(error);
    }
    for (int level = 0; level < 256; ++level) {
        const auto at = static_cast<std::size_t>(level);
        if (!wanted[at] || have[at]) continue;
        int nearest = -1;
        for (int d = 1; d < 256 && nearest < 0; ++d) {
            if (level - d >= 0 && have[static_cast<std::size_t>(level - d)])
                nearest = level - d;
            else if (level + d < 256 && have[static_cast<std::size_t>(level + d)])
                nearest = level + d;
        }
        dc.greyPixels[at] = nearest >= 0  ? dc.greyPixels[static_cast<std::size_t>(nearest)]
                            : level < 128 ? dc.info().blackPixel
                                          : dc.info().whitePixel;
    }
}

// Converts bitmap colours to the window's pixel values.
class PixelMap {
public:
    PixelMap(WindowDc &dc, const Bitmap &source) : masks_(HasColourMasks(dc.info())) {
        const WindowInfo &info = dc.info();
        if (masks_) {
            red_ = ChannelTable(info.redMask);
            green_ = ChannelTable(info.greenMask);
            blue_ = ChannelTable(info.blueMask);
            // The bits of the depth that no colour uses are alpha in a 32-bit visual: set, so
            // that a compositor shows the picture opaque.
            const std::uint32_t all =
                info.depth >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << info.depth) - 1;
            opaque_ = all & ~(info.redMask | info.greenMask | info.blueMask);
        } else {
            AllocateGreys(dc, LevelsOf(source));
            grey_ = &dc.greyPixels;
        }
    }

    std::uint32_t operator()(std::uint32_t rgb) const {
        if (!masks_) return (*grey_)[Luma(rgb)];
        return red_[rgb >> 16 & 0xFF] | green_[rgb >> 8 & 0xFF] | blue_[rgb & 0xFF] | opaque_;
    }

private:
    bool masks_;
    std::array<std::uint32_t, 256> red_{}, green_{}, blue_{};
    std::uint32_t opaque_ = 0;
    const std::array<std::uint32_t, 256> *grey_ = nullptr;
};

// Decodes a packed device-independent bitmap (BITMAPINFOHEADER, colour table, bottom-up rows
// of 1, 4, 8, 24 or 32 bits, uncompressed) into a device bitmap.
Bitmap *DecodeDib(const std::uint8_t *info, const std::uint8_t *bits) {
    auto le32 = [](const std::uint8_t *at) {
        return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
               std::uint32_t{at[3]} << 24;
    };
    if (le32(info) < 40) return nullptr;
    const auto width = static_cast<std::int32_t>(le32(info + 4));
    const auto height = static_cast<std::int32_t>(le32(info + 8));
    const std::uint32_t bitCount = info[14] | std::uint32_t{info[15]} << 8;
    if (width <= 0 || height <= 0 || le32(info + 16) != 0) return nullptr;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 24 && bitCount != 32)
        return nullptr;
    std::uint32_t colours = le32(info + 32);
    if (colours == 0 && bitCount <= 8) colours = 1u << bitCount;
    if (colours > 256) return nullptr;
    const std::uint8_t *table = info + le32(info);

    std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (bitmap == nullptr) return nullptr;
    for (std::uint32_t i = 0; i < colours && bitCount <= 8; ++i)
        bitmap->rgb[i] = std::uint32_t{table[4 * i + 2]} << 16 |
                         std::uint32_t{table[4 * i + 1]} << 8 | table[4 * i];
    bitmap->width = width;
    bitmap->height = height;
    const std::size_t stride = (std::size_t{bitCount} * w + 31) / 32 * 4;
    if (bitCount <= 8) {
        bitmap->indices.reset(new (std::nothrow) std::uint8_t[w * h]);
        if (bitmap->indices == nullptr) return nullptr;
        for (std::size_t y = 0; y < h; ++y) {
            const std::uint8_t *row = bits + (h - 1 - y) * stride;  // bottom-up
            std::uint8_t *out = &bitmap->indices[y * w];
            if (bitCount == 8) {
                std::memcpy(out, row, w);
                continue;
            }
            for (std::size_t x = 0; x < w; ++x)
                out[x] = static_cast<std::uint8_t>(bitCount == 1
                                                       ? row[x / 8] >> (7 - x % 8) & 1
                                                       : row[x / 2] >> (x % 2 == 0 ? 4 : 0) & 0xF);
        }
        return bitmap.release();
    }
    bitmap->pixels.reset(new (std::nothrow) std::uint32_t[w * h]);
    if (bitmap->pixels == nullptr) return nullptr;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t *row = bits + (h - 1 - y) * stride;  // bottom-up
        std::uint32_t *out = &bitmap->pixels[y * w];
        for (std::size_t x = 0; x < w; ++x) {
            const std::uint8_t *p = row + x * (bitCount / 8);  // blue, green, red
            out[x] = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
        }
    }
    return bitmap.release();
}

struct Size {
    int width;
    int height;
};

// Writes `pixel` into the `bytes` bytes at `at`, in the server's byte order.
void StorePixel(std::uint8_t *at, std::uint32_t pixel, int bytes, bool msbFirst) {
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (msbFirst ? bytes - 1 - i : i);
        at[i] = static_cast<std::uint8_t>(pixel >> shift);
    }
}

// One window row of `width` pixels into `out`: pixel dx is pixelAt(columns[dx]), written in
// the server's format.
template <typename PixelAt>
void FillRow(std::uint8_t *out, int width, const int *columns, int pixelBytes, bool native32,
             bool msbFirst, PixelAt pixelAt) {
    if (native32) {
        for (int dx = 0; dx < width; ++dx) {
            const std::uint32_t pixel = pixelAt(columns[dx]);
            std::memcpy(out + 4 * static_cast<std::size_t>(dx), &pixel, 4);
        }
        return;
    }
    for (int dx = 0; dx < width; ++dx)
        StorePixel(out + static_cast<std::size_t>(dx) * static_cast<std::size_t>(pixelBytes),
                   pixelAt(columns[dx]), pixelBytes, msbFirst);
}

// Puts the part `visible` of the picture stretched to `whole` into the window at x, y, a band
// of rows a request, each band checked; true when the server took every band.
bool PutStretched(WindowDc &dc, int x, int y, Size whole, Size visible, const Bitmap &source,
                  int srcX, int srcY, Size src) {
    const XcbApi *xcb = Xcb();
    xcb_connection_t *c = dc.session->get();
    const WindowInfo &info = dc.info();
    const int width = visible.width;
    const int height = visible.height;
    // Whole bytes a pixel only: 8, 16, 24 or 32 bits (every depth above 4 on any server).
    if (info.bitsPerPixel % 8 != 0 || info.bitsPerPixel == 0 || info.bitsPerPixel > 32)
        return false;
    const int pixelBytes = info.bitsPerPixel / 8;
    const std::size_t pad = static_cast<std::size_t>(info.scanlinePad);
    const std::size_t stride =
        (static_cast<std::size_t>(width) * static_cast<std::size_t>(info.bitsPerPixel) + pad - 1) /
        pad * pad / 8;
    // A request holds at most the server's maximum (in 4-byte units) less PutImage's 24-byte
    // head; a band holds at most 256 KiB, so that memory stays small whatever the window's
    // size, the server draws one band while the next is filled, and a band is still in the
    // processor's cache when the system copies it out.
    const std::size_t maxRequest = std::size_t{xcb->get_maximum_request_length(c)} * 4;
    if (maxRequest <= 24 || stride > maxRequest - 24) return false;
    const std::size_t fitRows =
        std::min((maxRequest - 24) / stride, (std::size_t{256} << 10) / stride);
    const int bandRows =
        static_cast<int>(std::clamp<std::size_t>(fitRows, 1, static_cast<std::size_t>(height)));
    const int bands = (height + bandRows - 1) / bandRows;

    // An indexed bitmap's 256 colours are mapped once, and its pixels go through that table
    // straight into the band; a direct-colour bitmap's pixels of the part shown are mapped
    // once each, not once for every window pixel they cover. A window row that repeats the
    // one above it is copied.
    const PixelMap map(dc, source);
    const bool indexed = source.indices != nullptr;
    std::array<std::uint32_t, 256> table{};
    if (indexed)
        for (std::size_t i = 0; i < 256; ++i) table[i] = map(source.rgb[i]);
    const std::size_t mappedWidth = static_cast<std::size_t>(src.width);
    std::unique_ptr<std::uint32_t[]> mapped;
    if (!indexed) {
        mapped.reset(new (std::nothrow)
                         std::uint32_t[mappedWidth * static_cast<std::size_t>(src.height)]);
        if (mapped == nullptr) return false;
        for (int sy = 0; sy < src.height; ++sy) {
            const std::uint32_t *in = &source.pixels[static_cast<std::size_t>(srcY + sy) *
                                                         static_cast<std::size_t>(source.width) +
                                                     static_cast<std::size_t>(srcX)];
            std::uint32_t *out = &mapped[static_cast<std::size_t>(sy) * mappedWidth];
            for (std::size_t sx = 0; sx < mappedWidth; ++sx) out[sx] = map(in[sx]);
        }
    }
    std::unique_ptr<int[]> columns(new (std::nothrow) int[static_cast<std::size_t>(width)]);
    std::uint8_t *const band =
        dc.session->connection().Band(stride * static_cast<std::size_t>(bandRows));
    std::unique_ptr<xcb_void_cookie_t[]> cookies(
        new (std::nothrow) xcb_void_cookie_t[static_cast<std::size_t>(bands)]);
    if (columns == nullptr || band == nullptr || cookies == nullptr) return false;
    for (int dx = 0; dx < width; ++dx)
        columns[static_cast<std::size_t>(dx)] =
            static_cast<int>(std::int64_t{dx} * src.width / whole.width);
    const bool native32 =
        pixelBytes == 4 && info.msbFirst == (std::endian::native == std::endian::big);
    const std::size_t rowBytes =
        static_cast<std::size_t>(width) * static_cast<std::size_t>(pixelBytes);

    for (int b = 0; b < bands; ++b) {
        const int top = b * bandRows;
        const int rows = std::min(bandRows, height - top);
        int previousRow = -1;
        for (int r = 0; r < rows; ++r) {
            const int srcRow = static_cast<int>(std::int64_t{top + r} * src.height / whole.height);
            std::uint8_t *out = band + static_cast<std::size_t>(r) * stride;
            if (srcRow == previousRow) {
                std::memcpy(out, out - stride, stride);
                continue;
            }
            previousRow = srcRow;
            if (indexed) {
                const std::uint8_t *in =
                    &source.indices[static_cast<std::size_t>(srcY + srcRow) *
                                        static_cast<std::size_t>(source.width) +
                                    static_cast<std::size_t>(srcX)];
                FillRow(out, width, columns.get(), pixelBytes, native32, info.msbFirst,
                        [&](int column) { return table[in[column]]; });
            } else {
                const std::uint32_t *in = &mapped[static_cast<std::size_t>(srcRow) * mappedWidth];
                FillRow(out, width, columns.get(), pixelBytes, native32, info.msbFirst,
                        [&](int column) { return in[column]; });
            }
            std::memset(out + rowBytes, 0, stride - rowBytes);
        }
        // The data is copied or written before the call returns, so the band is free again.
        cookies[static_cast<std::size_t>(b)] = xcb->put_image_checked(
            c, XCB_IMAGE_FORMAT_Z_PIXMAP, info.id, dc.gc, static_cast<std::uint16_t>(width),
            static_cast<std::uint16_t>(rows), static_cast<std::int16_t>(x),
            static_cast<std::int16_t>(y + top), 0, info.depth,
            static_cast<std::uint32_t>(stride * static_cast<std::size_t>(rows)), band);
    }
    // The first check waits for the server once; the others find their answers there.
    bool ok = !Failed(c, dc.gcCookie);
    dc.gcChecked = true;
    for (int b = 0; b < bands; ++b) ok = !Failed(c, cookies[static_cast<std::size_t>(b)]) && ok;
    return ok && xcb->connection_has_error(c) == 0;
}

class X11Painting final : public Painting {
public:
    void BeginPaintScope(OsHandle window) override {
        if (t_scopeDepth++ == 0) t_scope = Session::Open(WindowId(window));
    }

    void EndPaintScope() override {
        if (t_scopeDepth == 0 || --t_scopeDepth > 0) return;
        if (t_scope != nullptr) std::exchange(t_scope, nullptr)->Release();
    }

    bool IsWindow(OsHandle window) override {
        if (WindowId(window) == 0) return false;
        Session *session = SessionFor(WindowId(window));
        if (session == nullptr) return false;
        const bool valid = session->valid();
        session->Release();
        return valid;
    }

    // No message boxes here: the result code tells the caller.

    OsHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes) override {
        std::unique_ptr<Block> block(new (std::nothrow) Block);
        if (block == nullptr) return nullptr;
        const std::size_t size = bytes == 0 ? 1 : bytes;
        block->data = (flags & kGmemZeroInit) != 0 ? std::calloc(size, 1) : std::malloc(size);
        if (block->data == nullptr) {
            NoteOsError();
            return nullptr;
        }
        return block.release();
    }

    void *GlobalLock(OsHandle handle) override {
        Block *block = As<Block>(handle, Kind::kBlock);
        if (block == nullptr) return nullptr;
        ++block->locks;
        return block->data;
    }

    bool GlobalUnlock(OsHandle handle) override {
        Block *block = As<Block>(handle, Kind::kBlock);
        if (block == nullptr || block->locks == 0) return false;
        --block->locks;
        return true;
    }

    bool GlobalFree(OsHandle handle) override {
        Block *block = As<Block>(handle, Kind::kBlock);
        delete block;
        return block != nullptr;
    }

    // The context's graphics context is made unchecked here: its fate is learnt with the
    // picture's, in the same round trip.
    OsHandle GetDC(OsHandle window) override {
        if (WindowId(window) == 0) return nullptr;
        Session *session = SessionFor(WindowId(window));
        if (session == nullptr) return nullptr;
        if (!session->valid()) {
            session->Release();
            return nullptr;
        }
        auto *dc = new (std::nothrow) WindowDc(session);
        if (dc == nullptr) {
            session->Release();
            return nullptr;
        }
        const XcbApi *x = Xcb();
        dc->gc = x->generate_id(session->get());
        if (dc->gc == 0xFFFFFFFFu) {  // no ids left on this connection
            dc->gc = 0;
            delete dc;
            return nullptr;
        }
        dc->gcCookie = x->create_gc_checked(session->get(), dc->gc, session->info().id, 0, nullptr);
        return dc;
    }

    bool ReleaseDC(OsHandle window, OsHandle handle) override {
        WindowDc *dc = As<WindowDc>(handle, Kind::kWindowDc);
        if (dc == nullptr || dc->info().id != WindowId(window)) return false;
        delete dc;
        return true;
    }

    bool GetClientRect(OsHandle window, WindowRect *rect) override {
        if (rect == nullptr || WindowId(window) == 0) return false;
        Session *session = SessionFor(WindowId(window));
        if (session == nullptr) return false;
        const bool valid = session->valid();
        if (valid) *rect = WindowRect{0, 0, session->info().width, session->info().height};
        session->Release();
        return valid;
    }

    OsHandle CreateCompatibleDC(OsHandle handle) override {
        if (As<WindowDc>(handle, Kind::kWindowDc) == nullptr) return nullptr;
        return new (std::nothrow) MemoryDc;
    }

    bool DeleteDC(OsHandle handle) override {
        MemoryDc *dc = As<MemoryDc>(handle, Kind::kMemoryDc);
        delete dc;
        return dc != nullptr;
    }

    OsHandle SelectObject(OsHandle handle, OsHandle object) override {
        MemoryDc *dc = As<MemoryDc>(handle, Kind::kMemoryDc);
        Bitmap *bitmap = As<Bitmap>(object, Kind::kBitmap);
        if (dc == nullptr || bitmap == nullptr) return nullptr;
        Bitmap *previous = dc->bitmap != nullptr ? dc->bitmap : &g_stockBitmap;
        dc->bitmap = bitmap == &g_stockBitmap ? nullptr : bitmap;
        return previous;
    }

    OsHandle CreatePalette(const PaletteEntry *entries, int count) override {
        if (entries == nullptr || count < 1 || count > 256) return nullptr;
        auto *palette = new (std::nothrow) Palette;
        if (palette == nullptr) return nullptr;
        std::copy(entries, entries + count, palette->entries.begin());
        palette->count = count;
        return palette;
    }

    OsHandle SelectPalette(OsHandle handle, OsHandle object, bool) override {
        WindowDc *dc = As<WindowDc>(handle, Kind::kWindowDc);
        Palette *palette = As<Palette>(object, Kind::kPalette);
        if (dc == nullptr || palette == nullptr) return nullptr;
        Palette *previous = dc->palette != nullptr ? dc->palette : &g_stockPalette;
        dc->palette = palette == &g_stockPalette ? nullptr : palette;
        return previous;
    }

    // A TrueColor visual needs no palette (0 entries mapped). On any other the stretch
    // allocates the grey levels the picture has, when it knows them.
    std::uint32_t RealizePalette(OsHandle handle) override {
        WindowDc *dc = As<WindowDc>(handle, Kind::kWindowDc);
        if (dc == nullptr) return kGdiError;
        if (HasColourMasks(dc->info()) || dc->palette == nullptr) return 0;
        return static_cast<std::uint32_t>(dc->palette->count);
    }

    OsHandle CreateDIBitmap(OsHandle handle, const void *packedDib, const void *bits) override {
        if (As<WindowDc>(handle, Kind::kWindowDc) == nullptr || packedDib == nullptr ||
            bits == nullptr)
            return nullptr;
        return DecodeDib(static_cast<const std::uint8_t *>(packedDib),
                         static_cast<const std::uint8_t *>(bits));
    }

    bool GetObjectA(OsHandle handle, BitmapSize *size) override {
        const Bitmap *bitmap = As<Bitmap>(handle, Kind::kBitmap);
        if (bitmap == nullptr || size == nullptr) return false;
        *size = BitmapSize{bitmap->width, bitmap->height};
        return true;
    }

    bool StretchBlt(OsHandle dst, int x, int y, int width, int height, OsHandle src, int srcX,
                    int srcY, int srcWidth, int srcHeight, std::uint32_t rop) override {
        WindowDc *dc = As<WindowDc>(dst, Kind::kWindowDc);
        const MemoryDc *memory = As<MemoryDc>(src, Kind::kMemoryDc);
        if (dc == nullptr || memory == nullptr || memory->bitmap == nullptr || rop != kSrcCopy)
            return false;
        const Bitmap &source = *memory->bitmap;
        if (width < 0 || height < 0 || srcWidth <= 0 || srcHeight <= 0 || srcX < 0 || srcY < 0 ||
            srcWidth > source.width - srcX || srcHeight > source.height - srcY)
            return false;
        // What lies beyond the window, or beyond the protocol's 16-bit coordinates, is not
        // drawn; the mapping stays that of the whole destination.
        constexpr int kMaxCoordinate = 32767;
        if (x < 0 || y < 0 || x > kMaxCoordinate || y > kMaxCoordinate) return false;
        const int visibleWidth = std::min({width, dc->info().width - x, kMaxCoordinate - x});
        const int visibleHeight = std::min({height, dc->info().height - y, kMaxCoordinate - y});
        if (visibleWidth <= 0 || visibleHeight <= 0) return true;
        return PutStretched(*dc, x, y, Size{width, height}, Size{visibleWidth, visibleHeight},
                            source, srcX, srcY, Size{srcWidth, srcHeight});
    }

    bool DeleteObject(OsHandle handle) override {
        auto *object = static_cast<Object *>(handle);
        if (object == nullptr || object == &g_stockPalette || object == &g_stockBitmap ||
            (object->kind != Kind::kPalette && object->kind != Kind::kBitmap))
            return false;
        delete object;
        return true;
    }
};

}  // namespace

Painting &NativePainting() {
    static X11Painting painting;
    return painting;
}

bool SetPaintDisplayName(const char *name) {
    DisplayName copy{};
    if (name != nullptr) {
        const std::size_t length = strnlen(name, kMaxDisplayNameLength + 1);
        if (length > kMaxDisplayNameLength) return false;
        std::memcpy(copy.data(), name, length);
    }
    {
        std::lock_guard lock(g_pool.mutex);
        g_pool.name = copy;
    }
    // The connections to the display named before are of no more use.
    DisplayName now{};
    const bool named = CurrentDisplay(&now);
    DropIdle([&](const Connection &connection) { return named && connection.name() == now; });
    return true;
}

}  // namespace krt::platform
