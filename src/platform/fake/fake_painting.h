/* SPDX-License-Identifier: MIT */
// A recording fake of the painting group. Every call is appended to `calls` as one line
// that names the objects by kind ("SelectObject memory-dc bitmap"), so a test can assert the
// exact order of what the painter asked for. The objects it hands out are counted while they
// live, and it keeps the rules of GDI that a careless painter breaks: an object still selected
// into a context cannot be deleted, and a block still locked is not freed. Any member named in
// `fails` fails. The message boxes are recorded, not shown; the packed bitmap handed to
// CreateDIBitmap is copied out.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/painting.h"

namespace krt::platform {

class FakePainting : public Painting {
public:
    struct MessageBox {
        OsHandle owner;
        std::string text;
        std::string caption;
        std::uint32_t style;
    };

    // The one window this fake knows; IsWindow refuses every other handle.
    OsHandle window = reinterpret_cast<OsHandle>(0x7000);
    WindowRect clientRect{0, 0, 256, 288};
    BitmapSize bitmapSize{};  // what GetObjectA reports; 0 x 0: the bitmap's own size
    std::set<std::string> fails;

    std::vector<std::string> calls;
    std::vector<MessageBox> messageBoxes;
    std::vector<std::uint8_t> dibInfo;  // the info header and colour table
    std::vector<std::uint8_t> dibBits;  // the pixel rows

    // Objects handed out and not yet released or deleted, and paint scopes not yet ended.
    int Live() const { return static_cast<int>(live_.size()) + openScopes_; }

    void BeginPaintScope(OsHandle window) override;
    void EndPaintScope() override;
    bool IsWindow(OsHandle window) override;
    int MessageBoxA(OsHandle owner, const char *text, const char *caption,
                    std::uint32_t style) override;
    OsHandle GlobalAlloc(std::uint32_t flags, std::size_t bytes) override;
    void *GlobalLock(OsHandle block) override;
    bool GlobalUnlock(OsHandle block) override;
    bool GlobalFree(OsHandle block) override;
    OsHandle GetDC(OsHandle window) override;
    bool ReleaseDC(OsHandle window, OsHandle dc) override;
    bool GetClientRect(OsHandle window, WindowRect *rect) override;
    OsHandle CreateCompatibleDC(OsHandle dc) override;
    bool DeleteDC(OsHandle dc) override;
    OsHandle SelectObject(OsHandle dc, OsHandle object) override;
    OsHandle CreatePalette(const PaletteEntry *entries, int count) override;
    OsHandle SelectPalette(OsHandle dc, OsHandle palette, bool forceBackground) override;
    std::uint32_t RealizePalette(OsHandle dc) override;
    OsHandle CreateDIBitmap(OsHandle dc, const void *packedDib, const void *bits) override;
    bool GetObjectA(OsHandle bitmap, BitmapSize *size) override;
    bool StretchBlt(OsHandle dst, int x, int y, int width, int height, OsHandle src, int srcX,
                    int srcY, int srcWidth, int srcHeight, std::uint32_t rop) override;
    bool DeleteObject(OsHandle object) override;

private:
    struct Object {
        std::string kind;                  // "block", "window-dc", "memory-dc", "palette", "bitmap"
        std::vector<std::uint8_t> memory;  // a block's bytes
        int locks = 0;
        BitmapSize size;                           // a bitmap's
        std::map<std::string, OsHandle> selected;  // a context's palette and bitmap
    };

    bool Fails(const char *member) const { return fails.count(member) != 0; }
    OsHandle Make(Object object);
    Object *Find(OsHandle handle, const char *kind);
    std::string Name(OsHandle handle) const;
    bool IsSelectedAnywhere(OsHandle object) const;
    OsHandle Select(OsHandle dc, const char *slot, OsHandle object);

    std::map<OsHandle, Object> live_;
    int openScopes_ = 0;
    std::uintptr_t next_ = 0x1000;
};

}  // namespace krt::platform
