// SPDX-License-Identifier: MIT
// The painting group on Linux: the few GDI objects the painter uses (window and memory
// contexts, palettes, device bitmaps, global blocks), made on Xlib. A window handle is an X11
// window id cast to a pointer.
//
// libX11 is loaded with dlopen at the first paint and never unloaded, so libkrt loads and
// works on a machine without X; every member fails there. Each window context opens its own
// connection to the display named by DISPLAY and closes it when released, so paints from two
// threads share nothing. While a connection of ours is open, a process-wide X error handler
// catches the errors of our connections (a bad window id becomes a failed call, with nothing
// printed and no exit) and hands every other connection's errors to the handler that was
// installed before; the last paint to finish puts that handler back.
//
// The picture: StretchBlt scales the device bitmap to the destination by nearest neighbour
// (destination pixel d takes source pixel d * source size / destination size, so exact
// multiples repeat every pixel the same number of times) and puts it in bands of rows, in the
// window's own visual and depth. TrueColor and DirectColor visuals get each colour through
// the visual's masks; any other visual (8-bit PseudoColor, grey scales) gets the picture's
// grey levels, allocated as read-only colours when the palette is realized. Those colours
// belong to the connection and are given back when it closes, so on such a display other
// clients may later take over their cells: the picture, drawn once, is not kept, as on
// Windows.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <atomic>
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

// ---- libX11, loaded at first use ----

struct XApi {
    Display *(*OpenDisplay)(const char *);
    int (*CloseDisplay)(Display *);
    Status (*GetWindowAttributes)(Display *, Window, XWindowAttributes *);
    XErrorHandler (*SetErrorHandler)(XErrorHandler);
    GC (*CreateGC)(Display *, Drawable, unsigned long, XGCValues *);
    int (*FreeGC)(Display *, GC);
    XImage *(*CreateImage)(Display *, Visual *, unsigned int, int, int, char *, unsigned int,
                           unsigned int, int, int);
    int (*PutImage)(Display *, Drawable, GC, XImage *, int, int, int, int, unsigned int,
                    unsigned int);
    int (*Sync)(Display *, Bool);
    Status (*AllocColor)(Display *, Colormap, XColor *);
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
const XApi *X() {
    static const XApi *const api = []() -> const XApi * {
        void *library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) return nullptr;
        static XApi loaded{};
        const bool ok = Resolve(library, "XOpenDisplay", &loaded.OpenDisplay) &&
                        Resolve(library, "XCloseDisplay", &loaded.CloseDisplay) &&
                        Resolve(library, "XGetWindowAttributes", &loaded.GetWindowAttributes) &&
                        Resolve(library, "XSetErrorHandler", &loaded.SetErrorHandler) &&
                        Resolve(library, "XCreateGC", &loaded.CreateGC) &&
                        Resolve(library, "XFreeGC", &loaded.FreeGC) &&
                        Resolve(library, "XCreateImage", &loaded.CreateImage) &&
                        Resolve(library, "XPutImage", &loaded.PutImage) &&
                        Resolve(library, "XSync", &loaded.Sync) &&
                        Resolve(library, "XAllocColor", &loaded.AllocColor);
        return ok ? &loaded : nullptr;  // the library stays loaded: a handler may be in it
    }();
    return api;
}

// ---- X errors of our connections ----

std::mutex g_handlerMutex;
int g_handlerUsers = 0;
std::atomic<XErrorHandler> g_previousHandler{nullptr};

// The connections this thread has open, and whether an error came on one of them.
thread_local std::array<Display *, 4> t_ourDisplays{};
thread_local bool t_xError = false;

bool IsOurs(Display *display) {
    return std::find(t_ourDisplays.begin(), t_ourDisplays.end(), display) != t_ourDisplays.end();
}

int OnXError(Display *display, XErrorEvent *event) {
    if (IsOurs(display)) {
        t_xError = true;
        return 0;
    }
    const XErrorHandler previous = g_previousHandler.load();
    return previous != nullptr ? previous(display, event) : 0;
}

// A connection of ours to the display, with our error handler installed while it is open.
class Connection {
public:
    Connection() {
        const XApi *x = X();
        if (x == nullptr) return;
        const auto slot = std::find(t_ourDisplays.begin(), t_ourDisplays.end(), nullptr);
        if (slot == t_ourDisplays.end()) return;
        {
            std::lock_guard lock(g_handlerMutex);
            if (g_handlerUsers++ == 0) g_previousHandler = x->SetErrorHandler(OnXError);
        }
        display_ = x->OpenDisplay(nullptr);
        if (display_ == nullptr) {
            NoteOsError();
            Uninstall();
            return;
        }
        *slot = display_;
    }

    ~Connection() {
        if (display_ == nullptr) return;
        X()->CloseDisplay(display_);
        *std::find(t_ourDisplays.begin(), t_ourDisplays.end(), display_) = nullptr;
        Uninstall();
    }

    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    Display *get() const { return display_; }

    // Waits until the server has handled every request so far; false when one failed.
    bool Synced() {
        t_xError = false;
        X()->Sync(display_, False);
        return !std::exchange(t_xError, false);
    }

private:
    static void Uninstall() {
        std::lock_guard lock(g_handlerMutex);
        if (--g_handlerUsers == 0) X()->SetErrorHandler(g_previousHandler.exchange(nullptr));
    }

    Display *display_ = nullptr;
};

Window WindowId(OsHandle window) {
    return static_cast<Window>(reinterpret_cast<std::uintptr_t>(window));
}

// The attributes of `window`, false when it is no window of this display.
bool Attributes(Connection &connection, Window window, XWindowAttributes *attributes) {
    if (window == 0 || connection.get() == nullptr) return false;
    t_xError = false;
    const Status status = X()->GetWindowAttributes(connection.get(), window, attributes);
    return status != 0 && !std::exchange(t_xError, false);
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

// A device bitmap: 0x00RRGGBB per pixel, top row first.
struct Bitmap : Object {
    Bitmap() : Object(Kind::kBitmap) {}
    std::unique_ptr<std::uint32_t[]> pixels;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct WindowDc : Object {
    WindowDc() : Object(Kind::kWindowDc) {}
    ~WindowDc() override {
        if (gc != nullptr) X()->FreeGC(connection.get(), gc);
    }
    Connection connection;
    Window window = 0;
    XWindowAttributes attributes{};
    GC gc = nullptr;
    Palette *palette = nullptr;  // selected; null: the stock palette
    // For visuals without colour masks: the grey levels allocated so far and their pixels.
    std::array<unsigned long, 256> greyPixels{};
    std::array<bool, 256> greyAllocated{};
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

bool HasColourMasks(const Visual *visual) {
    return (visual->c_class == TrueColor || visual->c_class == DirectColor) &&
           visual->red_mask != 0 && visual->green_mask != 0 && visual->blue_mask != 0;
}

// The pixel values of 0..255 in one channel of a true-colour visual.
std::array<unsigned long, 256> ChannelTable(unsigned long mask) {
    std::array<unsigned long, 256> table{};
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;  // all ones, as many as the channel has bits
    for (unsigned long v = 0; v < 256; ++v) table[v] = ((v * top + 127) / 255) << shift;
    return table;
}

// The grey levels of `bitmap`'s pixels.
std::array<bool, 256> LevelsOf(const Bitmap &bitmap) {
    std::array<bool, 256> used{};
    const std::size_t count =
        static_cast<std::size_t>(bitmap.width) * static_cast<std::size_t>(bitmap.height);
    for (std::size_t i = 0; i < count; ++i) used[Luma(bitmap.pixels[i])] = true;
    return used;
}

// Allocates the `wanted` grey levels as read-only colours of the window's colour map; only
// those, as the map is shared with every other client. A level the map has no room for takes
// the nearest level that was allocated, or black or white.
void AllocateGreys(WindowDc &dc, const std::array<bool, 256> &wanted) {
    std::array<bool, 256> &have = dc.greyAllocated;
    for (std::size_t level = 0; level < 256; ++level) {
        if (!wanted[level] || have[level]) continue;
        XColor colour{};
        colour.red = colour.green = colour.blue = static_cast<unsigned short>(level * 257);
        colour.flags = DoRed | DoGreen | DoBlue;
        if (X()->AllocColor(dc.connection.get(), dc.attributes.colormap, &colour) != 0) {
            dc.greyPixels[level] = colour.pixel;
            have[level] = true;
        }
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
                            : level < 128 ? dc.attributes.screen->black_pixel
                                          : dc.attributes.screen->white_pixel;
    }
}

// Converts bitmap colours to the window's pixel values.
class PixelMap {
public:
    PixelMap(WindowDc &dc, const Bitmap &source) : masks_(HasColourMasks(dc.attributes.visual)) {
        if (masks_) {
            const Visual &v = *dc.attributes.visual;
            red_ = ChannelTable(v.red_mask);
            green_ = ChannelTable(v.green_mask);
            blue_ = ChannelTable(v.blue_mask);
            // The bits of the depth that no colour uses are alpha in a 32-bit visual: set, so
            // that a compositor shows the picture opaque.
            const int depth = dc.attributes.depth;
            const unsigned long all = depth >= 64 ? ~0ul : (1ul << depth) - 1;
            opaque_ = all & ~(v.red_mask | v.green_mask | v.blue_mask);
        } else {
            AllocateGreys(dc, LevelsOf(source));
            grey_ = &dc.greyPixels;
        }
    }

    unsigned long operator()(std::uint32_t rgb) const {
        if (!masks_) return (*grey_)[Luma(rgb)];
        return red_[rgb >> 16 & 0xFF] | green_[rgb >> 8 & 0xFF] | blue_[rgb & 0xFF] | opaque_;
    }

private:
    bool masks_;
    std::array<unsigned long, 256> red_{}, green_{}, blue_{};
    unsigned long opaque_ = 0;
    const std::array<unsigned long, 256> *grey_ = nullptr;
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
    std::array<std::uint32_t, 256> rgb{};  // an index beyond the table is black
    for (std::uint32_t i = 0; i < colours && bitCount <= 8; ++i)
        rgb[i] = std::uint32_t{table[4 * i + 2]} << 16 | std::uint32_t{table[4 * i + 1]} << 8 |
                 table[4 * i];

    std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap);
    const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
    if (bitmap == nullptr) return nullptr;
    bitmap->pixels.reset(new (std::nothrow) std::uint32_t[w * h]);
    if (bitmap->pixels == nullptr) return nullptr;
    bitmap->width = width;
    bitmap->height = height;
    const std::size_t stride = (std::size_t{bitCount} * w + 31) / 32 * 4;
    for (std::size_t y = 0; y < h; ++y) {
        const std::uint8_t *row = bits + (h - 1 - y) * stride;  // bottom-up
        std::uint32_t *out = &bitmap->pixels[y * w];
        for (std::size_t x = 0; x < w; ++x) {
            switch (bitCount) {
                case 1:
                    out[x] = rgb[row[x / 8] >> (7 - x % 8) & 1];
                    break;
                case 4:
                    out[x] = rgb[row[x / 2] >> (x % 2 == 0 ? 4 : 0) & 0xF];
                    break;
                case 8:
                    out[x] = rgb[row[x]];
                    break;
                default: {
                    const std::uint8_t *p = row + x * (bitCount / 8);  // blue, green, red
                    out[x] = std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
                }
            }
        }
    }
    return bitmap.release();
}

struct Size {
    int width;
    int height;
};

// Puts the part `visible` of the picture stretched to `whole` into the window at x, y, a band
// of rows at a time so that memory stays small whatever the window's size.
bool PutStretched(WindowDc &dc, int x, int y, Size whole, Size visible, const Bitmap &source,
                  int srcX, int srcY, Size src) {
    const int width = visible.width;
    const int height = visible.height;
    const PixelMap map(dc, source);
    std::unique_ptr<int[]> columns(new (std::nothrow) int[static_cast<std::size_t>(width)]);
    if (columns == nullptr) return false;
    for (int dx = 0; dx < width; ++dx)
        columns[static_cast<std::size_t>(dx)] =
            srcX + static_cast<int>(std::int64_t{dx} * src.width / whole.width);
    const int bandRows = std::max(1, std::min(height, (1 << 20) / std::max(width, 1)));
    const bool direct32 = std::endian::native == std::endian::little;
    for (int band = 0; band < height; band += bandRows) {
        const int rows = std::min(bandRows, height - band);
        XImage *image = X()->CreateImage(
            dc.connection.get(), dc.attributes.visual, static_cast<unsigned>(dc.attributes.depth),
            ZPixmap, 0, nullptr, static_cast<unsigned>(width), static_cast<unsigned>(rows), 32, 0);
        if (image == nullptr) return false;
        image->data = static_cast<char *>(std::malloc(
            static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(rows)));
        if (image->data == nullptr) {
            XDestroyImage(image);
            return false;
        }
        const bool fast = direct32 && image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int r = 0; r < rows; ++r) {
            const int srcRow =
                srcY + static_cast<int>(std::int64_t{band + r} * src.height / whole.height);
            const std::uint32_t *in = &source.pixels[static_cast<std::size_t>(srcRow) *
                                                     static_cast<std::size_t>(source.width)];
            auto *out32 = reinterpret_cast<std::uint32_t *>(
                image->data +
                static_cast<std::size_t>(r) * static_cast<std::size_t>(image->bytes_per_line));
            for (int dx = 0; dx < width; ++dx) {
                const unsigned long pixel = map(in[columns[static_cast<std::size_t>(dx)]]);
                if (fast)
                    out32[dx] = static_cast<std::uint32_t>(pixel);
                else
                    XPutPixel(image, dx, r, pixel);
            }
        }
        X()->PutImage(dc.connection.get(), dc.window, dc.gc, image, 0, 0, x, y + band,
                      static_cast<unsigned>(width), static_cast<unsigned>(rows));
        XDestroyImage(image);  // frees the data too
    }
    return dc.connection.Synced();
}

class X11Painting final : public Painting {
public:
    bool IsWindow(OsHandle window) override {
        if (WindowId(window) == 0) return false;
        Connection connection;
        XWindowAttributes attributes;
        return Attributes(connection, WindowId(window), &attributes);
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

    OsHandle GetDC(OsHandle window) override {
        std::unique_ptr<WindowDc> dc(new (std::nothrow) WindowDc);
        if (dc == nullptr || !Attributes(dc->connection, WindowId(window), &dc->attributes))
            return nullptr;
        dc->window = WindowId(window);
        dc->gc = X()->CreateGC(dc->connection.get(), dc->window, 0, nullptr);
        if (dc->gc == nullptr || !dc->connection.Synced()) return nullptr;
        return dc.release();
    }

    bool ReleaseDC(OsHandle window, OsHandle handle) override {
        WindowDc *dc = As<WindowDc>(handle, Kind::kWindowDc);
        if (dc == nullptr || dc->window != WindowId(window)) return false;
        delete dc;
        return true;
    }

    bool GetClientRect(OsHandle window, WindowRect *rect) override {
        if (rect == nullptr) return false;
        Connection connection;
        XWindowAttributes attributes;
        if (!Attributes(connection, WindowId(window), &attributes)) return false;
        *rect = WindowRect{0, 0, attributes.width, attributes.height};
        return true;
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

    // A visual with colour masks needs no palette (0 entries mapped). On any other the
    // stretch allocates the grey levels the picture has, when it knows them.
    std::uint32_t RealizePalette(OsHandle handle) override {
        WindowDc *dc = As<WindowDc>(handle, Kind::kWindowDc);
        if (dc == nullptr) return kGdiError;
        if (HasColourMasks(dc->attributes.visual) || dc->palette == nullptr) return 0;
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
        // What lies beyond the window is not drawn; the mapping stays that of the whole
        // destination.
        if (x < 0 || y < 0) return false;
        const int visibleWidth = std::min(width, dc->attributes.width - x);
        const int visibleHeight = std::min(height, dc->attributes.height - y);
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

}  // namespace krt::platform
