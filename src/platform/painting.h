/* SPDX-License-Identifier: MIT */
// The painting group of the platform layer: the subset of the Windows GDI, window and memory
// calls that the window painter (host/show.h) makes, one member per call and named after it,
// so that the painter is written once and reads as the GDI code it is. win32/win32_paint.cpp
// maps each member onto the Win32 call; linux/x11_paint.cpp gives the same objects and
// semantics over the X protocol (libxcb, loaded at first use); fake/fake_painting.h records
// every call.
//
// Every member has a body that fails (null handle, false, 0), so a system without a display
// needs no implementation of its own.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krt::platform {

using OsHandle = void *;

// A PALETTEENTRY.
struct PaletteEntry {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t flags = 0;
};

// A RECT: right and bottom are exclusive.
struct WindowRect {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::int32_t right = 0;
    std::int32_t bottom = 0;
};

// What GetObjectA reports of a bitmap that the painter uses.
struct BitmapSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// GlobalAlloc flags.
inline constexpr std::uint32_t kGmemMoveable = 0x0002;
inline constexpr std::uint32_t kGmemZeroInit = 0x0040;
// MessageBoxA style: the warning icon with an OK button.
inline constexpr std::uint32_t kMbIconWarning = 0x0030;
// StretchBlt raster operation: copy the source.
inline constexpr std::uint32_t kSrcCopy = 0x00CC0020;
// What RealizePalette gives on failure.
inline constexpr std::uint32_t kGdiError = 0xFFFFFFFF;

class Painting {
public:
    virtual ~Painting() = default;

    // Brackets the calls of one paint of `window` on the calling thread; they nest, and the
    // paint's calls come between them. No GDI call: a system whose every call would reach its
    // display server anew (X11) takes one connection here and learns the window once, and
    // IsWindow, GetDC and GetClientRect of that window answer from it until the matching
    // EndPaintScope. Windows needs neither (the bodies do nothing).
    virtual void BeginPaintScope(OsHandle window);
    virtual void EndPaintScope();

    // IsWindow: whether `window` names an existing window that can be painted into.
    virtual bool IsWindow(OsHandle window);
    // MessageBoxA(owner, text, caption, style); the button pressed, 0 when none was shown.
    // Systems without message boxes show nothing and write nothing.
    virtual int MessageBoxA(OsHandle owner, const char *text, const char *caption,
                            std::uint32_t style);

    // ---- memory blocks ----
    // GlobalAlloc with kGmem* flags; null on failure. GlobalLock gives the block's address
    // (null on failure), GlobalUnlock undoes one lock, GlobalFree frees an unlocked block.
    virtual OsHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes);
    virtual void *GlobalLock(OsHandle block);
    virtual bool GlobalUnlock(OsHandle block);
    virtual bool GlobalFree(OsHandle block);

    // ---- device contexts ----
    // GetDC of a window's client area (null on failure); ReleaseDC gives it back.
    virtual OsHandle GetDC(OsHandle window);
    virtual bool ReleaseDC(OsHandle window, OsHandle dc);
    // GetClientRect: the client area, left and top 0.
    virtual bool GetClientRect(OsHandle window, WindowRect *rect);
    // CreateCompatibleDC: a memory context for bitmaps of `dc`'s device; DeleteDC ends it.
    virtual OsHandle CreateCompatibleDC(OsHandle dc);
    virtual bool DeleteDC(OsHandle dc);
    // SelectObject of a bitmap into a memory context: the object it replaces, null on failure.
    virtual OsHandle SelectObject(OsHandle dc, OsHandle object);

    // ---- palettes and bitmaps ----
    // CreatePalette of a LOGPALETTE (version 0x300) with `count` entries, 1 to 256.
    virtual OsHandle CreatePalette(const PaletteEntry *entries, int count);
    // SelectPalette: the palette it replaces, null on failure.
    virtual OsHandle SelectPalette(OsHandle dc, OsHandle palette, bool forceBackground);
    // RealizePalette: entries mapped into the system palette, or kGdiError.
    virtual std::uint32_t RealizePalette(OsHandle dc);
    // CreateDIBitmap(dc, header, CBM_INIT, bits, info, DIB_RGB_COLORS): `packedDib` is a
    // BITMAPINFO (the 40-byte info header and its colour table), `bits` the pixel rows at the
    // stride of a device-independent bitmap. Null on failure.
    virtual OsHandle CreateDIBitmap(OsHandle dc, const void *packedDib, const void *bits);
    // GetObjectA of a bitmap: its width and height.
    virtual bool GetObjectA(OsHandle bitmap, BitmapSize *size);
    // StretchBlt from the bitmap selected into memory context `src` to `dst`.
    virtual bool StretchBlt(OsHandle dst, int x, int y, int width, int height, OsHandle src,
                            int srcX, int srcY, int srcWidth, int srcHeight, std::uint32_t rop);
    // DeleteObject of a palette or bitmap that is selected into no context.
    virtual bool DeleteObject(OsHandle object);
};

// The painting of the build's system (win32/ or linux/).
Painting &NativePainting();

// The longest display name that SetPaintDisplayName takes, in bytes without the NUL.
inline constexpr std::size_t kMaxDisplayNameLength = 255;

// Names the X display that the native painting paints on (KRTSetDisplayName): null or empty
// for the one DISPLAY names. False for a name longer than kMaxDisplayNameLength (the setting
// is unchanged). Windows has no display to name: there it does nothing and gives true.
bool SetPaintDisplayName(const char *name);

}  // namespace krt::platform
