// SPDX-License-Identifier: MIT
#include "host/color_bmp.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/image_geometry.h"
#include "host/little_endian.h"
#include "host/stdio_file.h"

namespace krt::host {
namespace {

constexpr std::size_t kHeadersSize = 54;  // 14-byte file header and 40-byte info header
// Pixels converted per fread/fwrite pair: 4 KiB in, 12 KiB out, on the stack.
constexpr std::size_t kChunkPixels = 4096;
// stdio buffer of each file, so that narrow rows still move in large system calls.
constexpr std::size_t kStdioBuffer = 64 * 1024;

// The colour of every value v under `colorMap`, as blue, green, red; v - 1 modulo 256.
std::array<std::uint8_t, 3 * 256> ColourTable(int colorMap) {
    std::array<std::uint8_t, 3 * 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        const auto value = static_cast<std::uint8_t>(v);
        const auto below = static_cast<std::uint8_t>(v - 1);
        std::uint8_t *bgr = &table[3 * v];
        if (colorMap == 0) {
            bgr[0] = value;
            bgr[1] = below;
            bgr[2] = 255;
        } else if (colorMap == 1) {
            bgr[0] = 255;
            bgr[1] = below;
            bgr[2] = value;
        } else {
            bgr[0] = value;
            bgr[1] = 255;
            bgr[2] = below;
        }
    }
    return table;
}

bool WriteZeros(std::FILE *out, std::uint64_t count) {
    static constexpr std::uint8_t kZeros[4096] = {};
    while (count > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, 4096));
        if (std::fwrite(kZeros, 1, n, out) != n) return false;
        count -= n;
    }
    return true;
}

// A 24-bit input: the whole file, unchanged.
bool CopyFile(std::FILE *in, std::FILE *out) {
    if (std::fseek(in, 0, SEEK_SET) != 0) return false;
    std::uint8_t buffer[16 * 1024];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
        if (std::fwrite(buffer, 1, n, out) != n) return false;
    return true;
}

// The output row stride of a biWidth: ((24 * biWidth + 31) with its low five bits cleared) / 8;
// rows of no bytes for a biWidth of 0 or less.
std::int64_t OutputStride(std::int32_t width) {
    return width > 0 ? ((24 * std::int64_t{width} + 31) & ~std::int64_t{31}) / 8 : 0;
}

// Whether the converted file of an 8-bit input, 54 + stride * biHeight bytes as its header
// announces them, fits the 32-bit size fields (and so the 4 GiB that they can name). Inputs
// without rows get the 54-byte header alone.
bool OutputFits(const std::uint8_t (&inHeaders)[kHeadersSize]) {
    const auto width = static_cast<std::int32_t>(Get32(&inHeaders[18]));
    const auto height = static_cast<std::int32_t>(Get32(&inHeaders[22]));
    if (width <= 0 || height <= 0) return true;
    // Both factors are below 2^33 and 2^31: the product fits 64 bits.
    const auto bytes =
        static_cast<std::uint64_t>(OutputStride(width)) * static_cast<std::uint64_t>(height) +
        kHeadersSize;
    return bytes <= 0xFFFFFFFFu;
}

// An 8-bit input: the 24-bit header, then every pixel row through the colour map. Returns
// false when a write failed.
bool Convert(std::FILE *in, std::FILE *out, const std::uint8_t (&inHeaders)[kHeadersSize],
             int colorMap) {
    const auto width = static_cast<std::int32_t>(Get32(&inHeaders[18]));
    const auto height = static_cast<std::int32_t>(Get32(&inHeaders[22]));
    const std::int64_t stride = OutputStride(width);
    // The header fields are 32 bits wide. A file with rows fits them (OutputFits); for a
    // biHeight of 0 or less they keep the low 32 bits of the products, computed in that
    // unsigned arithmetic (a signed 64-bit product overflows for a crafted header).
    const auto sizeImage = static_cast<std::uint32_t>(stride) * static_cast<std::uint32_t>(height);

    std::uint8_t headers[kHeadersSize];
    std::memcpy(headers, inHeaders, kHeadersSize);
    Put16(&headers[28], 24);                                                   // biBitCount
    Put32(&headers[46], 0);                                                    // biClrUsed
    Put32(&headers[10], static_cast<std::uint32_t>(kHeadersSize));             // bfOffBits
    Put32(&headers[34], sizeImage);                                            // biSizeImage
    Put32(&headers[2], sizeImage + static_cast<std::uint32_t>(kHeadersSize));  // bfSize
    if (std::fwrite(headers, 1, kHeadersSize, out) != kHeadersSize) return false;
    if (width <= 0 || height <= 0) return true;

    const auto table = ColourTable(colorMap);
    const auto w = static_cast<std::uint64_t>(width);
    const std::size_t inPad = (4 - w % 4) % 4;
    const std::size_t outPad = (4 - (3 * w) % 4) % 4;
    static constexpr std::uint8_t kPad[4] = {};

    // The colour table is skipped: the pixel rows begin at 1078, whatever bfOffBits says.
    bool ended = std::fseek(in, kGreyBmpHeaderSize, SEEK_SET) != 0;
    std::uint8_t pixels[kChunkPixels];
    // One spare byte: each pixel is stored as 4 bytes (blue, green, red and a byte that the
    // next pixel overwrites), which compiles to one store per pixel.
    std::uint8_t colours[3 * kChunkPixels + 1];
    std::uint32_t colour4[256] = {};
    for (std::size_t v = 0; v < 256; ++v) std::memcpy(&colour4[v], &table[3 * v], 3);
    std::int32_t row = 0;
    for (; row < height && !ended; ++row) {
        for (std::uint64_t left = w; left > 0;) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkPixels));
            const std::size_t got = std::fread(pixels, 1, want, in);
            for (std::size_t i = 0; i < got; ++i)
                std::memcpy(&colours[3 * i], &colour4[pixels[i]], 4);
            if (std::fwrite(colours, 1, 3 * got, out) != 3 * got) return false;
            if (got < want) {  // the input ended: this row is cut short here
                ended = true;
                break;
            }
            left -= want;
        }
        if (!ended && inPad > 0 && std::fread(pixels, 1, inPad, in) < inPad) ended = true;
        if (std::fwrite(kPad, 1, outPad, out) != outPad) return false;
    }
    // After the end of the input every later row consists of its pad bytes alone.
    return WriteZeros(out, static_cast<std::uint64_t>(height - row) * outPad);
}

}  // namespace

int ColorBmp(const char *outputPath, const char *inputPath, int colorMap) {
    StdioFile in(inputPath, "rb");
    if (!in.IsOpen()) return kColorBmpCannotOpenInput;
    std::setvbuf(in.get(), nullptr, _IOFBF, kStdioBuffer);

    std::uint8_t headers[kHeadersSize] = {};  // a short file leaves the missing bytes 0
    if (std::fread(headers, 1, kHeadersSize, in.get()) < kHeadersSize) {
        // a short file: the missing header bytes stay 0 and the checks below decide
    }
    if (Get16(&headers[0]) != 0x4D42) return kColorBmpNotBmp;  // "BM"
    const std::uint32_t bitCount = Get16(&headers[28]);
    if (bitCount == 8 && Get32(&headers[30]) != 0) return kColorBmpCompressed;
    if (bitCount != 8 && bitCount != 24) return kColorBmpBitCount;
    if (bitCount == 8 && !OutputFits(headers)) return kColorBmpTooLarge;

    StdioFile out(outputPath, "wb");
    if (!out.IsOpen()) return kColorBmpOutputFailed;
    std::setvbuf(out.get(), nullptr, _IOFBF, kStdioBuffer);

    const bool written = bitCount == 24 ? CopyFile(in.get(), out.get())
                                        : Convert(in.get(), out.get(), headers, colorMap);
    const bool closed = out.Close();
    return written && closed ? kColorBmpOk : kColorBmpOutputFailed;
}

}  // namespace krt::host
