// SPDX-License-Identifier: MIT
// The painting group on Windows: each member is the GDI, USER32 or memory call it is named
// after, made through the table of win32_api.h.
#include "platform/painting.h"
#include "platform/platform.h"
#include "platform/win32/win32_api.h"

namespace krt::platform {

// Puts window, global memory and GDI calls behind the Painting interface, through one stateless
// object that NativePainting hands out. Opaque OsHandle values are cast to typed Win32 handles on
// the way in, and results are reduced to null, false or the system's own number. Members that go
// through Noted also record the last OS error; the others report failure by their result alone.
// Flags and raster codes pass through unconverted, so these asserts stop the build if a portable
// constant differs from the system's.
static_assert(kGmemMoveable == GMEM_MOVEABLE && kGmemZeroInit == GMEM_ZEROINIT);
static_assert(kMbIconWarning == MB_ICONWARNING && kSrcCopy == SRCCOPY);
static_assert(kGdiError == GDI_ERROR);
static_assert(sizeof(PaletteEntry) == sizeof(PALETTEENTRY));

namespace {

HWND Window(OsHandle window) {
    return static_cast<HWND>(window);
}

HDC Dc(OsHandle dc) {
    return static_cast<HDC>(dc);
}

// Notes the system's reason when `result` says the call failed, and passes it on.
template <typename T>
T Noted(T result) {
    // Must come straight after the call: another system call in between could replace the last
    // error.
    if (!result) NoteOsError();
    return result;
}

class Win32Painting final : public Painting {
public:
    bool IsWindow(OsHandle window) override {
        return window != nullptr && win32::Calls().IsWindow(Window(window)) != FALSE;
    }

    int MessageBoxA(OsHandle owner, const char *text, const char *caption,
                    std::uint32_t style) override {
        return win32::Calls().MessageBoxA(Window(owner), text, caption, style);
    }

    OsHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes) override {
        return Noted(win32::Calls().GlobalAlloc(flags, bytes));
    }

    void *GlobalLock(OsHandle block) override { return Noted(win32::Calls().GlobalLock(block)); }

    // GlobalUnlock gives FALSE both for an error and for the last lock gone; only the error
    // sets a last error.
    bool GlobalUnlock(OsHandle block) override {
        // A successful call need not reset an older error, and a stale one would make the last
        // unlock look like a failure.
        SetLastError(NO_ERROR);
        return win32::Calls().GlobalUnlock(block) != FALSE || GetLastError() == NO_ERROR;
    }

    // The result is inverted here: null means freed, and a failure returns the block itself.
    bool GlobalFree(OsHandle block) override { return win32::Calls().GlobalFree(block) == nullptr; }

    OsHandle GetDC(OsHandle window) override { return Noted(win32::Calls().GetDC(Window(window))); }

    bool ReleaseDC(OsHandle window, OsHandle dc) override {
        return win32::Calls().ReleaseDC(Window(window), Dc(dc)) == 1;
    }

    bool GetClientRect(OsHandle window, WindowRect *rect) override {
        // Filled locally first, so *rect keeps its old value on failure.
        RECT r{};
        if (rect == nullptr || win32::Calls().GetClientRect(Window(window), &r) == FALSE)
            return false;
        *rect = WindowRect{r.left, r.top, r.right, r.bottom};
        return true;
    }

    // A null dc gives a memory DC compatible with the screen. The result is released with
    // DeleteDC, not ReleaseDC.
    OsHandle CreateCompatibleDC(OsHandle dc) override {
        return Noted(win32::Calls().CreateCompatibleDC(Dc(dc)));
    }

    bool DeleteDC(OsHandle dc) override { return win32::Calls().DeleteDC(Dc(dc)) != FALSE; }

    OsHandle SelectObject(OsHandle dc, OsHandle object) override {
        // Failure is null or HGDI_ERROR depending on the object's kind; both become null.
        // Otherwise the caller gets the earlier object, to select back before deleting its own.
        const HGDIOBJ previous = win32::Calls().SelectObject(Dc(dc), static_cast<HGDIOBJ>(object));
        return previous == HGDI_ERROR ? nullptr : previous;
    }

    OsHandle CreatePalette(const PaletteEntry *entries, int count) override {
        // The upper bound is the size of the array below.
        if (entries == nullptr || count < 1 || count > 256) return nullptr;
        // A LOGPALETTE with room for every entry, built here rather than in a local block.
        struct {
            WORD palVersion;
            WORD palNumEntries;
            PALETTEENTRY palPalEntry[256];
        } palette{};
        palette.palVersion = 0x300;
        palette.palNumEntries = static_cast<WORD>(count);
        for (int i = 0; i < count; ++i)
            palette.palPalEntry[i] =
                PALETTEENTRY{entries[i].red, entries[i].green, entries[i].blue, entries[i].flags};
        // The cast relies on the struct repeating LOGPALETTE's two leading WORDs, so entries start
        // at offset 4 in both. With count 16, 4 + 16 * 4 = 68 bytes are meaningful.
        return win32::Calls().CreatePalette(reinterpret_cast<const LOGPALETTE *>(&palette));
    }

    // Colours are mapped only by a RealizePalette that follows on the same DC.
    OsHandle SelectPalette(OsHandle dc, OsHandle palette, bool forceBackground) override {
        return win32::Calls().SelectPalette(Dc(dc), static_cast<HPALETTE>(palette),
                                            forceBackground ? TRUE : FALSE);
    }

    std::uint32_t RealizePalette(OsHandle dc) override {
        // Gives the number of entries remapped, so 0 is no failure; failure is kGdiError.
        return win32::Calls().RealizePalette(Dc(dc));
    }

    OsHandle CreateDIBitmap(OsHandle dc, const void *packedDib, const void *bits) override {
        const auto *info = static_cast<const BITMAPINFO *>(packedDib);
        // The header sets the new bitmap's size, and info, with its colour table, describes the
        // source pixels that CBM_INIT copies in.
        return Noted(win32::Calls().CreateDIBitmap(Dc(dc), &info->bmiHeader, CBM_INIT, bits, info,
                                                   DIB_RGB_COLORS));
    }

    bool GetObjectA(OsHandle bitmap, BitmapSize *size) override {
        BITMAP b{};
        // The call returns the bytes it stored, so a handle to another kind of object, such as a
        // brush, fails the size comparison.
        if (size == nullptr ||
            win32::Calls().GetObjectA(static_cast<HGDIOBJ>(bitmap), sizeof b, &b) != sizeof b)
            return false;
        *size = BitmapSize{b.bmWidth, b.bmHeight};
        return true;
    }

    bool StretchBlt(OsHandle dst, int x, int y, int width, int height, OsHandle src, int srcX,
                    int srcY, int srcWidth, int srcHeight, std::uint32_t rop) override {
        return win32::Calls().StretchBlt(Dc(dst), x, y, width, height, Dc(src), srcX, srcY,
                                         srcWidth, srcHeight, rop) != FALSE;
    }

    bool DeleteObject(OsHandle object) override {
        return win32::Calls().DeleteObject(static_cast<HGDIOBJ>(object)) != FALSE;
    }
};

}  // namespace

Painting &NativePainting() {
    static Win32Painting painting;
    return painting;
}

}  // namespace krt::platform
