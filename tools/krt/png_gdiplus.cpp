// SPDX-License-Identifier: MIT
// PNG files through GDI+'s flat interface, which every Windows has.
#include <windows.h>
// gdiplus.h needs the COM property types declared before it.
#include <objidl.h>

#include <gdiplus.h>

#include <vector>

#include "image_file.h"

namespace krt::cli {
namespace {

namespace gp = Gdiplus::DllExports;

// The PNG encoder of GDI+, {557CF406-1A04-11D3-9A73-0000F81EF32E}.
const CLSID kPngEncoder = {
    0x557CF406, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

std::wstring Wide(const std::string &path) {
    const int n = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), n);
    return wide;
}

}  // namespace

namespace {

// Makes the grey bitmap GDI+ encodes and hands it to `save`.
template <class Save>
bool WithGreyBitmap(const unsigned char *pixels, int width, int height, Save save) {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    if (Gdiplus::GdiplusStartup(&token, &input, nullptr) != Gdiplus::Ok) return false;
    // GDI+ wants rows padded to 4 bytes; an 8-bit indexed bitmap with a grey palette.
    const int stride = (width + 3) & ~3;
    std::vector<BYTE> rows(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            rows[static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                 static_cast<std::size_t>(x)] =
                pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                       static_cast<std::size_t>(x)];
    Gdiplus::GpBitmap *bitmap = nullptr;
    bool ok = gp::GdipCreateBitmapFromScan0(width, height, stride, PixelFormat8bppIndexed,
                                            rows.data(), &bitmap) == Gdiplus::Ok;
    if (ok) {
        std::vector<BYTE> storage(sizeof(Gdiplus::ColorPalette) + 256 * sizeof(Gdiplus::ARGB));
        auto *palette = reinterpret_cast<Gdiplus::ColorPalette *>(storage.data());
        palette->Flags = Gdiplus::PaletteFlagsGrayScale;
        palette->Count = 256;
        for (UINT v = 0; v < 256; ++v) palette->Entries[v] = 0xFF000000u | v << 16 | v << 8 | v;
        ok = gp::GdipSetImagePalette(bitmap, palette) == Gdiplus::Ok && save(bitmap);
        gp::GdipDisposeImage(bitmap);
    }
    Gdiplus::GdiplusShutdown(token);
    return ok;
}

}  // namespace

bool WriteGreyPng(const std::string &path, const unsigned char *pixels, int width, int height,
                  std::string &error) {
    const bool ok = WithGreyBitmap(pixels, width, height, [&](Gdiplus::GpBitmap *bitmap) {
        return gp::GdipSaveImageToFile(bitmap, Wide(path).c_str(), &kPngEncoder, nullptr) ==
               Gdiplus::Ok;
    });
    if (!ok) error = "GDI+ failed to write the file";
    return ok;
}

bool EncodeGreyPng(const unsigned char *pixels, int width, int height,
                   std::vector<unsigned char> &png, std::string &error) {
    png.clear();
    const bool ok = WithGreyBitmap(pixels, width, height, [&](Gdiplus::GpBitmap *bitmap) {
        IStream *stream = nullptr;
        if (CreateStreamOnHGlobal(nullptr, TRUE, &stream) != S_OK) return false;
        bool saved =
            gp::GdipSaveImageToStream(bitmap, stream, &kPngEncoder, nullptr) == Gdiplus::Ok;
        HGLOBAL memory = nullptr;
        if (saved && GetHGlobalFromStream(stream, &memory) == S_OK) {
            STATSTG stat{};
            saved = stream->Stat(&stat, STATFLAG_NONAME) == S_OK;
            const void *bytes = saved ? GlobalLock(memory) : nullptr;
            if (bytes != nullptr) {
                const auto *first = static_cast<const unsigned char *>(bytes);
                png.assign(first, first + stat.cbSize.QuadPart);
                GlobalUnlock(memory);
            } else {
                saved = false;
            }
        }
        stream->Release();
        return saved;
    });
    if (!ok) error = "GDI+ failed to encode the image";
    return ok;
}

}  // namespace krt::cli
