// SPDX-License-Identifier: MIT
#include "platform/fake/fake_painting.h"

#include <cstdio>
#include <cstring>

namespace krt::platform {
namespace {

// What a new context has selected before anyone selects into it.
OsHandle const kStockPalette = reinterpret_cast<OsHandle>(0x10);
// Both stock handles lie below 0x1000, where Make starts counting, and are not in live_. Find
// therefore does not know them, and the select calls accept them by a test of their own.
OsHandle const kStockBitmap = reinterpret_cast<OsHandle>(0x20);

// Reads byte by byte, so the address needs no alignment and the host's byte order does not matter.
// Each byte is widened before the shift; 28 00 00 00 gives 40.
std::uint32_t Le32(const std::uint8_t *at) {
    return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 |
           std::uint32_t{at[3]} << 24;
}

std::string Hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

}  // namespace

// Handles rise by 0x10 and are not reused, so one that was freed stays unknown instead of meaning
// a newer object.
OsHandle FakePainting::Make(Object object) {
    const auto handle = reinterpret_cast<OsHandle>(next_);
    next_ += 0x10;
    live_.emplace(handle, std::move(object));
    return handle;
}

// Gives null for a dead handle and also for a live one of another kind, which is how a call
// refuses a mixed-up handle. The pointer stays valid until that object is erased, since map nodes
// do not move.
FakePainting::Object *FakePainting::Find(OsHandle handle, const char *kind) {
    const auto it = live_.find(handle);
    return it != live_.end() && it->second.kind == kind ? &it->second : nullptr;
}

// A handle already released or deleted is logged as "unknown", so a late use can be seen in the
// call list.
std::string FakePainting::Name(OsHandle handle) const {
    if (handle == nullptr) return "null";
    if (handle == window) return "window";
    if (handle == kStockPalette) return "stock-palette";
    if (handle == kStockBitmap) return "stock-bitmap";
    const auto it = live_.find(handle);
    return it != live_.end() ? it->second.kind : "unknown";
}

// Looks only at live contexts. Deleting a context drops its selections, after which the objects it
// held can be deleted.
bool FakePainting::IsSelectedAnywhere(OsHandle object) const {
    for (const auto &[handle, o] : live_)
        for (const auto &[slot, selected] : o.selected)
            if (selected == object) return true;
    return false;
}

// Returns what the slot held before, which the caller needs to put back later. A fresh context
// gives the stock handle first; selecting that again frees the painter's own object for
// DeleteObject.
OsHandle FakePainting::Select(OsHandle dc, const char *slot, OsHandle object) {
    Object *context = Find(dc, "window-dc");
    if (context == nullptr) context = Find(dc, "memory-dc");
    if (context == nullptr) return nullptr;
    OsHandle &current = context->selected[slot];
    // Copied before the overwrite, because current refers to the slot itself.
    const OsHandle previous = current;
    current = object;
    return previous;
}

void FakePainting::BeginPaintScope(OsHandle w) {
    calls.push_back("BeginPaintScope " + Name(w));
    // A scope has no handle and no entry in live_, so it is counted apart and added in by Live().
    ++openScopes_;
}

void FakePainting::EndPaintScope() {
    calls.push_back("EndPaintScope");
    --openScopes_;
}

bool FakePainting::IsWindow(OsHandle w) {
    // As in the other calls, the line is logged before any test, so refused and failing calls
    // appear in the list too.
    calls.push_back("IsWindow " + Name(w));
    return w == window && !Fails("IsWindow");
}

int FakePainting::MessageBoxA(OsHandle owner, const char *text, const char *caption,
                              std::uint32_t style) {
    calls.push_back("MessageBoxA");
    // Null strings are stored as "(null)", because a std::string must not be built from a null
    // pointer.
    messageBoxes.push_back(
        {owner, text != nullptr ? text : "(null)", caption != nullptr ? caption : "(null)", style});
    return 1;  // IDOK
}

OsHandle FakePainting::GlobalAlloc(std::uint32_t flags, std::size_t bytes) {
    calls.push_back("GlobalAlloc " + Hex(flags) + " " + std::to_string(bytes));
    if (Fails("GlobalAlloc")) return nullptr;
    Object block{"block", {}, 0, {}, {}};
    // Not zeroed, unless asked: a painter that forgets to ask shows the fill.
    block.memory.assign(bytes, (flags & kGmemZeroInit) != 0 ? 0x00 : 0xCD);
    return Make(std::move(block));
}

void *FakePainting::GlobalLock(OsHandle handle) {
    calls.push_back("GlobalLock " + Name(handle));
    Object *block = Find(handle, "block");
    if (block == nullptr || Fails("GlobalLock")) return nullptr;
    // Locks nest: after two locks the block needs two unlocks before GlobalFree takes it. The
    // bytes are not resized after allocation, so each lock gives the same address.
    ++block->locks;
    return block->memory.data();
}

bool FakePainting::GlobalUnlock(OsHandle handle) {
    calls.push_back("GlobalUnlock " + Name(handle));
    Object *block = Find(handle, "block");
    if (block == nullptr || block->locks == 0) return false;
    --block->locks;
    return true;
}

// A refused block stays in live_, so Live() keeps counting it and a test sees the leak.
bool FakePainting::GlobalFree(OsHandle handle) {
    calls.push_back("GlobalFree " + Name(handle));
    Object *block = Find(handle, "block");
    if (block == nullptr || block->locks != 0) return false;
    live_.erase(handle);
    return true;
}

OsHandle FakePainting::GetDC(OsHandle w) {
    calls.push_back("GetDC " + Name(w));
    if (w != window || Fails("GetDC")) return nullptr;
    // Each call makes a separate context. Both slots start with stock handles, so the first
    // successful selection returns a non-null previous object.
    return Make({"window-dc", {}, 0, {}, {{"palette", kStockPalette}, {"bitmap", kStockBitmap}}});
}

bool FakePainting::ReleaseDC(OsHandle w, OsHandle dc) {
    calls.push_back("ReleaseDC " + Name(w) + " " + Name(dc));
    // Takes window contexts only; one from CreateCompatibleDC has to go through DeleteDC, which in
    // turn refuses window contexts.
    if (w != window || Find(dc, "window-dc") == nullptr) return false;
    live_.erase(dc);
    return true;
}

bool FakePainting::GetClientRect(OsHandle w, WindowRect *rect) {
    calls.push_back("GetClientRect " + Name(w));
    if (w != window || rect == nullptr || Fails("GetClientRect")) return false;
    *rect = clientRect;
    return true;
}

OsHandle FakePainting::CreateCompatibleDC(OsHandle dc) {
    calls.push_back("CreateCompatibleDC " + Name(dc));
    if (Find(dc, "window-dc") == nullptr || Fails("CreateCompatibleDC")) return nullptr;
    return Make({"memory-dc", {}, 0, {}, {{"palette", kStockPalette}, {"bitmap", kStockBitmap}}});
}

bool FakePainting::DeleteDC(OsHandle dc) {
    calls.push_back("DeleteDC " + Name(dc));
    if (Find(dc, "memory-dc") == nullptr) return false;
    live_.erase(dc);
    return true;
}

OsHandle FakePainting::SelectObject(OsHandle dc, OsHandle object) {
    calls.push_back("SelectObject " + Name(dc) + " " + Name(object));
    // A failure named in fails leaves the earlier selection in place.
    if (Fails("SelectObject")) return nullptr;
    if (object != kStockBitmap && Find(object, "bitmap") == nullptr) return nullptr;
    return Select(dc, "bitmap", object);
}

OsHandle FakePainting::CreatePalette(const PaletteEntry *entries, int count) {
    calls.push_back("CreatePalette " + std::to_string(count));
    // Accepts 1 to 256 entries. Their colours are not kept, only the count in the log.
    if (entries == nullptr || count < 1 || count > 256 || Fails("CreatePalette")) return nullptr;
    return Make({"palette", {}, 0, {}, {}});
}

OsHandle FakePainting::SelectPalette(OsHandle dc, OsHandle palette, bool forceBackground) {
    // The background flag shows up only in the log; the selection works the same either way.
    calls.push_back("SelectPalette " + Name(dc) + " " + Name(palette) +
                    (forceBackground ? " background" : " foreground"));
    if (Fails("SelectPalette")) return nullptr;
    if (palette != kStockPalette && Find(palette, "palette") == nullptr) return nullptr;
    return Select(dc, "palette", palette);
}

std::uint32_t FakePainting::RealizePalette(OsHandle dc) {
    calls.push_back("RealizePalette " + Name(dc));
    return Fails("RealizePalette") ? kGdiError : 256;
}

// Reads a BITMAPINFOHEADER by offset: width at 4, height at 8, bits per pixel at 14, colours used
// at 32. Width and height come before the context test because the log line needs them, so
// packedDib must be readable even when the call is to fail. The sizes must be positive, as they
// are used as byte counts below.
OsHandle FakePainting::CreateDIBitmap(OsHandle dc, const void *packedDib, const void *bits) {
    const auto *info = static_cast<const std::uint8_t *>(packedDib);
    const auto width = static_cast<std::int32_t>(Le32(info + 4));
    const auto height = static_cast<std::int32_t>(Le32(info + 8));
    calls.push_back("CreateDIBitmap " + Name(dc) + " " + std::to_string(width) + "x" +
                    std::to_string(height));
    if (Find(dc, "window-dc") == nullptr || Fails("CreateDIBitmap")) return nullptr;
    const std::uint32_t bitCount = info[14] | info[15] << 8;
    std::uint32_t colours = Le32(info + 32);
    // Zero colours used means a full table up to 8 bits per pixel, 256 entries at 8 bits, and no
    // table above that.
    if (colours == 0) colours = bitCount <= 8 ? 1u << bitCount : 0;
    // Rows are padded to four bytes: 5 pixels at 8 bits are 40 bits, which round up to 8 bytes.
    const std::size_t stride =
        (std::size_t{bitCount} * static_cast<std::size_t>(width) + 31) / 32 * 4;
    // The table follows the 40-byte header with four bytes per colour, so 256 colours make 1064
    // bytes.
    dibInfo.assign(info, info + 40 + 4 * std::size_t{colours});
    const auto *pixels = static_cast<const std::uint8_t *>(bits);
    dibBits.assign(pixels, pixels + stride * static_cast<std::size_t>(height));
    return Make({"bitmap", {}, 0, {width, height}, {}});
}

// A non-zero bitmapSize.width replaces both dimensions, letting a test report a size other than
// the one CreateDIBitmap stored.
bool FakePainting::GetObjectA(OsHandle bitmap, BitmapSize *size) {
    calls.push_back("GetObjectA " + Name(bitmap));
    const Object *object = Find(bitmap, "bitmap");
    if (object == nullptr || size == nullptr || Fails("GetObjectA")) return false;
    *size = bitmapSize.width != 0 ? bitmapSize : object->size;
    return true;
}

bool FakePainting::StretchBlt(OsHandle dst, int x, int y, int width, int height, OsHandle src,
                              int srcX, int srcY, int srcWidth, int srcHeight, std::uint32_t rop) {
    calls.push_back("StretchBlt " + Name(dst) + " " + std::to_string(x) + " " + std::to_string(y) +
                    " " + std::to_string(width) + " " + std::to_string(height) + " <- " +
                    Name(src) + " " + std::to_string(srcX) + " " + std::to_string(srcY) + " " +
                    std::to_string(srcWidth) + " " + std::to_string(srcHeight) + " " + Hex(rop));
    // Nothing is drawn and neither context is checked; the logged arguments are the whole result.
    return !Fails("StretchBlt");
}

bool FakePainting::DeleteObject(OsHandle object) {
    calls.push_back("DeleteObject " + Name(object));
    // Stock handles are refused here as well, since they are not live objects.
    if (Find(object, "bitmap") == nullptr && Find(object, "palette") == nullptr) return false;
    if (IsSelectedAnywhere(object)) return false;  // GDI refuses: it stays alive
    live_.erase(object);
    return true;
}

}  // namespace krt::platform
