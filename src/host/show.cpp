// SPDX-License-Identifier: MIT
#include "host/show.h"

#include <array>
#include <climits>
#include <cstring>
#include <new>

#include "host/bmp.h"
#include "host/image_geometry.h"
#include "host/little_endian.h"
#include "krt.h"

namespace krt::host {
namespace {

using platform::OsHandle;

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
constexpr std::int64_t kMaxColours = 256;

// What the painter reads of a bitmap's headers.
struct BitmapLayout {
    std::size_t colours = 0;     // entries of the colour table and the palette
    std::size_t pixelBytes = 0;  // stride * height
    std::size_t offBits = 0;     // where the pixel rows start in the block
};

// The colour count by bit depth when biClrUsed is 0; -1 for a depth the painter cannot show.
std::int64_t ColoursOfBitCount(std::uint32_t bitCount) {
    switch (bitCount) {
        case 1:
            return 2;
        case 4:
            return 16;
        case 8:
            return 256;
        case 24:
            return 0;
        default:
            return -1;
    }
}

// Reads and checks the headers of `bitmap`; false when they do not describe a bitmap that
// lies within the block.
bool ReadLayout(const std::uint8_t *bitmap, std::size_t size, BitmapLayout *layout) {
    if (size < kHeadersSize) return false;
    const std::uint8_t *info = bitmap + kFileHeaderSize;
    const std::uint32_t bitCount = Get16(info + 14);
    const std::uint32_t clrUsed = Get32(info + 32);
    const std::int64_t colours = clrUsed != 0 ? std::int64_t{clrUsed} : ColoursOfBitCount(bitCount);
    if (colours < 0 || colours > kMaxColours) return false;
    const std::int64_t offBits = Get32(bitmap + 10);
    if (offBits != static_cast<std::int64_t>(kHeadersSize) + 4 * colours) return false;
    const auto width = static_cast<std::int32_t>(Get32(info + 4));
    const auto height = static_cast<std::int32_t>(Get32(info + 8));
    if (width <= 0 || height <= 0 || bitCount == 0 || bitCount > 32) return false;
    if (static_cast<std::uint64_t>(offBits) > size) return false;
    const std::uint64_t stride =
        (std::uint64_t{bitCount} * static_cast<std::uint32_t>(width) + 31) / 32 * 4;
    const std::uint64_t rowsThatFit = (size - static_cast<std::size_t>(offBits)) / stride;
    if (static_cast<std::uint64_t>(height) > rowsThatFit) return false;
    layout->colours = static_cast<std::size_t>(colours);
    layout->pixelBytes = static_cast<std::size_t>(stride * static_cast<std::uint32_t>(height));
    layout->offBits = static_cast<std::size_t>(offBits);
    return true;
}

// Everything one paint makes, released in reverse on every path: the memory context (its
// previous bitmap selected back), the window's context (its previous palette selected back),
// the packed bitmap's global block (unlocked, then freed), the device bitmap, and the palette
// once no context holds it.
class PaintSession {
public:
    PaintSession(platform::Painting &gdi, OsHandle window) : gdi_(gdi), window_(window) {}
    PaintSession(const PaintSession &) = delete;
    PaintSession &operator=(const PaintSession &) = delete;

    ~PaintSession() {
        if (memoryDc_ != nullptr) {
            if (previousBitmap_ != nullptr) gdi_.SelectObject(memoryDc_, previousBitmap_);
            gdi_.DeleteDC(memoryDc_);
        }
        if (windowDc_ != nullptr) {
            if (previousPalette_ != nullptr) gdi_.SelectPalette(windowDc_, previousPalette_, false);
            gdi_.ReleaseDC(window_, windowDc_);
        }
        if (packed_ != nullptr) {
            if (packedBits_ != nullptr) gdi_.GlobalUnlock(packed_);
            gdi_.GlobalFree(packed_);
        }
        if (bitmap_ != nullptr) gdi_.DeleteObject(bitmap_);
        if (palette_ != nullptr) gdi_.DeleteObject(palette_);
    }

    // The packed device-independent bitmap: info header, colour table, pixel rows.
    bool CopyPacked(const std::uint8_t *bitmap, const BitmapLayout &layout) {
        const std::size_t tableBytes = 4 * layout.colours;
        const std::size_t bytes = kInfoHeaderSize + tableBytes + layout.pixelBytes;
        packed_ = gdi_.GlobalAlloc(platform::kGmemMoveable | platform::kGmemZeroInit, bytes);
        if (packed_ != nullptr) packedBits_ = static_cast<std::uint8_t *>(gdi_.GlobalLock(packed_));
        if (packedBits_ == nullptr) {
            gdi_.MessageBoxA(window_, kAllocFailedText, kAllocFailedCaption,
                             platform::kMbIconWarning);
            return false;
        }
        std::memcpy(packedBits_, bitmap + kFileHeaderSize, kInfoHeaderSize + tableBytes);
        std::memcpy(packedBits_ + kInfoHeaderSize + tableBytes, bitmap + layout.offBits,
                    layout.pixelBytes);
        return true;
    }

    // The logical palette of the colour table; a bitmap without a table needs none.
    void CreatePalette(const BitmapLayout &layout) {
        if (layout.colours == 0) return;
        std::array<platform::PaletteEntry, kMaxColours> entries{};
        const std::uint8_t *table = packedBits_ + kInfoHeaderSize;
        for (std::size_t i = 0; i < layout.colours; ++i) {  // table entries: blue, green, red
            entries[i].red = table[4 * i + 2];
            entries[i].green = table[4 * i + 1];
            entries[i].blue = table[4 * i];
        }
        palette_ = gdi_.CreatePalette(entries.data(), static_cast<int>(layout.colours));
    }

    bool Draw(const BitmapLayout &layout) {
        windowDc_ = gdi_.GetDC(window_);
        if (windowDc_ == nullptr) return false;
        if (palette_ != nullptr) {
            // A palette device shows the greys only with the palette realized; a true-colour
            // device ignores it, so neither call decides the result.
            previousPalette_ = gdi_.SelectPalette(windowDc_, palette_, false);
            gdi_.RealizePalette(windowDc_);
        }
        bitmap_ = gdi_.CreateDIBitmap(windowDc_, packedBits_,
                                      packedBits_ + kInfoHeaderSize + 4 * layout.colours);
        if (bitmap_ == nullptr) return false;
        memoryDc_ = gdi_.CreateCompatibleDC(windowDc_);
        if (memoryDc_ == nullptr) return false;
        previousBitmap_ = gdi_.SelectObject(memoryDc_, bitmap_);
        if (previousBitmap_ == nullptr) return false;
        platform::BitmapSize size;
        platform::WindowRect client;
        if (!gdi_.GetObjectA(bitmap_, &size) || !gdi_.GetClientRect(window_, &client)) return false;
        const int width = client.right - client.left;
        const int height = client.bottom - client.top;
        if (width <= 0 || height <= 0) return true;  // nothing of the window is visible
        return gdi_.StretchBlt(windowDc_, 0, 0, width, height, memoryDc_, 0, 0, size.width,
                               size.height, platform::kSrcCopy);
    }

private:
    platform::Painting &gdi_;
    OsHandle window_;
    OsHandle packed_ = nullptr;
    std::uint8_t *packedBits_ = nullptr;
    OsHandle palette_ = nullptr;
    OsHandle windowDc_ = nullptr;
    OsHandle previousPalette_ = nullptr;
    OsHandle bitmap_ = nullptr;
    OsHandle memoryDc_ = nullptr;
    OsHandle previousBitmap_ = nullptr;
};

}  // namespace

std::int64_t GreyStride(int width) {
    return (std::int64_t{width} + 3) / 4 * 4;
}

GreyBitmap BuildGreyBitmap(const std::uint8_t *image, int width, int height) {
    GreyBitmap result;
    if (image == nullptr || width <= 0 || height <= 0) return result;
    const std::int64_t stride = GreyStride(width);
    const std::int64_t size = kGreyBmpHeaderSize + stride * height;
    if (size > INT_MAX) return result;
    result.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]);
    if (result.bytes == nullptr) return result;
    result.size = static_cast<std::size_t>(size);

    const auto header = GreyBmpHeader(width, height);
    std::uint8_t *out = result.bytes.get();
    std::memcpy(out, header.data(), header.size());
    const auto rowBytes = static_cast<std::size_t>(width);
    const auto padBytes = static_cast<std::size_t>(stride) - rowBytes;
    // Bottom-up: image row i is block row height - 1 - i.
    for (int i = 0; i < height; ++i) {
        std::uint8_t *row =
            out + kGreyBmpHeaderSize +
            static_cast<std::size_t>(height - 1 - i) * static_cast<std::size_t>(stride);
        std::memcpy(row, image + static_cast<std::size_t>(i) * rowBytes, rowBytes);
        std::memset(row + rowBytes, 0, padBytes);
    }
    return result;
}

bool PaintBitmap(OsHandle window, const std::uint8_t *bitmap, std::size_t size) {
    platform::Painting &gdi = platform::Active().Paint();
    BitmapLayout layout;
    if (bitmap == nullptr || !ReadLayout(bitmap, size, &layout)) {
        gdi.MessageBoxA(window, kInvalidColorsText, kInvalidColorsCaption,
                        platform::kMbIconWarning);
        return false;
    }
    PaintSession session(gdi, window);
    if (!session.CopyPacked(bitmap, layout)) return false;
    session.CreatePalette(layout);
    return session.Draw(layout);
}

namespace {

// One paint's scope: the system's calls of the paint share what it learnt of the window.
class PaintScope {
public:
    PaintScope(platform::Painting &gdi, OsHandle window) : gdi_(gdi) {
        gdi_.BeginPaintScope(window);
    }
    ~PaintScope() { gdi_.EndPaintScope(); }
    PaintScope(const PaintScope &) = delete;
    PaintScope &operator=(const PaintScope &) = delete;

private:
    platform::Painting &gdi_;
};

}  // namespace

int ShowFingerData(OsHandle window, const std::uint8_t *image) {
    if (image == nullptr) return kShowFailed;
    platform::Painting &gdi = platform::Active().Paint();
    const PaintScope scope(gdi, window);
    if (!gdi.IsWindow(window)) return kShowFailed;
    const ImageGeometry g = CurrentImageGeometry();
    if (!g.usable) return kShowFailed;
    const GreyBitmap bitmap = BuildGreyBitmap(image, g.width, g.height);
    if (bitmap.size == 0) return kShowFailed;
    return PaintBitmap(window, bitmap.bytes.get(), bitmap.size) ? KRT_OK : kShowFailed;
}

}  // namespace krt::host
