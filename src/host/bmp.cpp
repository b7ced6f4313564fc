// SPDX-License-Identifier: MIT
#include "host/bmp.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "host/block_file.h"
#include "host/image_geometry.h"
#include "host/little_endian.h"
#include "host/stdio_file.h"
#include "krt.h"

namespace krt::host {
namespace {

// The largest block a grey-scale file is written in.
constexpr std::size_t kBlockBytes = 256 * 1024;

}  // namespace

std::array<std::uint8_t, kGreyBmpHeaderSize> GreyBmpHeader(int width, int height) {
    std::array<std::uint8_t, kGreyBmpHeaderSize> h{};  // every field not set here is 0
    h[0] = 'B';
    h[1] = 'M';
    // bfSize is the file's length: standard readers (ImageMagick among them) refuse a file
    // whose bfSize disagrees with it. biSizeImage stays 0, which uncompressed bitmaps allow
    // and which claims nothing about row padding (the rows here are unpadded).
    const std::uint64_t pixels = static_cast<std::uint64_t>(width > 0 ? width : 0) *
                                 static_cast<std::uint64_t>(height > 0 ? height : 0);
    const std::uint64_t fileSize = kGreyBmpHeaderSize + pixels;
    Put32(&h[2], fileSize <= 0xFFFFFFFFu ? static_cast<std::uint32_t>(fileSize) : 0);
    Put32(&h[10], kGreyBmpHeaderSize);  // bfOffBits
    Put32(&h[14], 40);                  // biSize
    Put32(&h[18], static_cast<std::uint32_t>(width));
    Put32(&h[22], static_cast<std::uint32_t>(height));  // positive: bottom-up rows
    Put16(&h[26], 1);                                   // biPlanes
    Put16(&h[28], 8);                                   // biBitCount
    for (int i = 0; i < 256; ++i) {                     // blue, green, red, reserved
        std::uint8_t *entry = &h[54 + 4 * static_cast<std::size_t>(i)];
        entry[0] = entry[1] = entry[2] = static_cast<std::uint8_t>(i);
    }
    return h;
}

int ImgData2Bmp(const std::uint8_t *image, const char *path) {
    if (path == nullptr) return KRT_ERR_FILE_CREATE;
    const ImageGeometry g = CurrentImageGeometry();
    if (!g.usable || (image == nullptr && g.pixels > 0)) return KRT_ERR_FILE_SIZE;
    StdioFile file(path, "wb");
    if (!file.IsOpen()) return KRT_ERR_FILE_CREATE;

    // The whole file in one block where it fits one (the default geometry's does), else in
    // blocks of kBlockBytes.
    Scratch scratch(static_cast<std::size_t>(
        std::min<std::uint64_t>(kGreyBmpHeaderSize + std::uint64_t{g.pixels}, kBlockBytes)));
    BlockWriter out(file.get(), scratch.data(), scratch.size());
    const auto header = GreyBmpHeader(g.width, g.height);
    bool ok = out.Put(header.data(), header.size());
    // The file holds image row ImageHeight - 1 - k at row position k. Writing the rows in
    // file order gives the same bytes as positioning the file before each row (the first
    // image row last in the file), without a seek per row.
    const std::size_t width = static_cast<std::size_t>(g.width);
    for (int k = 0; ok && width > 0 && k < g.height; ++k)
        ok = out.Put(image + static_cast<std::size_t>(g.height - 1 - k) * width, width);
    ok = out.Flush() && ok;
    const bool closed = file.Close();
    return ok && closed ? KRT_OK : KRT_ERR_FILE_SIZE;
}

int GetImgDataFromBmp(const char *path, std::uint8_t *image, int *imageSize) {
    if (path == nullptr) return KRT_ERR_FILE_CREATE;  // -6 like an unopenable file, not -7
    const ImageGeometry g = CurrentImageGeometry();
    if (!g.usable || (image == nullptr && g.pixels > 0)) return KRT_ERR_FILE_SIZE;
    StdioFile file(path, "rb");
    if (!file.IsOpen()) return KRT_ERR_FILE_CREATE;
    bool ok;
    if (g.pixels > 0) {
        ok = std::fseek(file.get(), kGreyBmpHeaderSize, SEEK_SET) == 0 &&
             std::fread(image, 1, g.pixels, file.get()) == g.pixels;
    } else {
        // No pixels to read, but the file must still hold its 1078 header bytes.
        ok = std::fseek(file.get(), kGreyBmpHeaderSize - 1, SEEK_SET) == 0 &&
             std::fgetc(file.get()) != EOF;
    }
    if (!ok) return KRT_ERR_FILE_SIZE;
    if (imageSize != nullptr) *imageSize = static_cast<int>(g.pixels);
    return KRT_OK;
}

}  // namespace krt::host
