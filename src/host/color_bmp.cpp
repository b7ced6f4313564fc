// SPDX-License-Identifier: MIT
#include "host/color_bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "host/block_file.h"
#include "host/image_geometry.h"
#include "host/little_endian.h"
#include "host/stdio_file.h"

// The byte shuffles of SSSE3, for the processors that have them (asked at run time).
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#include <tmmintrin.h>
#define KRT_COLOUR_SSSE3 1
#ifdef __i386__
#define KRT_COLOUR_SSSE3_FUNCTION __attribute__((target("ssse3"), force_align_arg_pointer))
#else
#define KRT_COLOUR_SSSE3_FUNCTION __attribute__((target("ssse3")))
#endif
#endif

namespace krt::host {
namespace {

constexpr std::size_t kHeadersSize = 54;  // 14-byte file header and 40-byte info header
constexpr std::size_t kColourTableSize = kGreyBmpHeaderSize - kHeadersSize;
// Input bytes read at once; the output block holds three times as many: 512 KiB of scratch
// memory in all, so that a default image is read in one call and written in one.
constexpr std::size_t kInputBlock = 128 * 1024;
constexpr std::size_t kScratchBytes = 4 * kInputBlock;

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

// A 24-bit input: the whole file, unchanged, in whole blocks.
bool CopyFile(std::FILE *in, std::FILE *out) {
    if (std::fseek(in, 0, SEEK_SET) != 0) return false;
    Scratch scratch(kScratchBytes);
    std::size_t n;
    while ((n = std::fread(scratch.data(), 1, scratch.size(), in)) > 0)
        if (std::fwrite(scratch.data(), 1, n, out) != n) return false;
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

// Which of v, v - 1 and 255 blue, green and red are under a colour map (see ColourTable).
enum class Channel : std::uint8_t { kValue, kBelow, kFull };
struct ChannelMap {
    Channel blue, green, red;
};

ChannelMap Channels(int colorMap) {
    if (colorMap == 0) return {Channel::kValue, Channel::kBelow, Channel::kFull};
    if (colorMap == 1) return {Channel::kFull, Channel::kBelow, Channel::kValue};
    return {Channel::kValue, Channel::kFull, Channel::kBelow};
}

#ifdef KRT_COLOUR_SSSE3
// Byte shuffles that interleave 16 blue, 16 green and 16 red bytes into 48 output bytes:
// entry 3 * j + c places channel c's bytes into output block j (16 bytes), -1 elsewhere.
struct Shuffles {
    alignas(16) std::int8_t mask[9][16];
};

constexpr Shuffles MakeShuffles() {
    Shuffles s{};
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 16; ++k)
            for (int c = 0; c < 3; ++c)
                s.mask[3 * j + c][k] =
                    (16 * j + k) % 3 == c ? static_cast<std::int8_t>((16 * j + k) / 3) : -1;
    return s;
}

constexpr Shuffles kShuffles = MakeShuffles();

// The first n - n % 16 pixels, 16 at a time, computed from the pixels with no table; returns
// how many were done. For processors with SSSE3 (byte shuffles), asked for at run time. On
// 32-bit x86 the function aligns its own stack for its 16-byte values: a caller there (an
// application built with another compiler) promises no more than 4 bytes.
KRT_COLOUR_SSSE3_FUNCTION std::size_t MapPixelsSsse3(const std::uint8_t *pixels, std::size_t n,
                                                     ChannelMap map, std::uint8_t *out) {
    const __m128i one = _mm_set1_epi8(1);
    const __m128i full = _mm_set1_epi8(-1);
    __m128i masks[9];
    for (int m = 0; m < 9; ++m)
        masks[m] = _mm_load_si128(reinterpret_cast<const __m128i *>(kShuffles.mask[m]));
    const Channel channels[3] = {map.blue, map.green, map.red};
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16, out += 48) {
        const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + i));
        const __m128i below = _mm_sub_epi8(value, one);
        __m128i bytes[3];
        for (int c = 0; c < 3; ++c)
            bytes[c] = channels[c] == Channel::kValue   ? value
                       : channels[c] == Channel::kBelow ? below
                                                        : full;
        for (int j = 0; j < 3; ++j) {
            const __m128i block =
                _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(bytes[0], masks[3 * j]),
                                          _mm_shuffle_epi8(bytes[1], masks[3 * j + 1])),
                             _mm_shuffle_epi8(bytes[2], masks[3 * j + 2]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16 * j), block);
        }
    }
    return i;
}
#endif

// The colours of `n` pixels, 3 bytes each, into `out`: with byte shuffles where the processor
// has them, else from the table. Eight pixels make three 64-bit words of output, each stored
// once: a store per pixel would overlap the one before it.
void MapPixels(const std::uint8_t *pixels, std::size_t n, const std::uint64_t (&colour)[256],
               ChannelMap map, std::uint8_t *out) {
    std::size_t i = 0;
#ifdef KRT_COLOUR_SSSE3
    if (__builtin_cpu_supports("ssse3")) {
        i = MapPixelsSsse3(pixels, n, map, out);
        out += 3 * i;
    }
#else
    (void)map;
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8, out += 24) {
            const std::uint8_t *p = pixels + i;
            const std::uint64_t c2 = colour[p[2]], c5 = colour[p[5]];
            const std::uint64_t w0 = colour[p[0]] | colour[p[1]] << 24 | c2 << 48;
            const std::uint64_t w1 = c2 >> 16 | colour[p[3]] << 8 | colour[p[4]] << 32 | c5 << 56;
            const std::uint64_t w2 = c5 >> 8 | colour[p[6]] << 16 | colour[p[7]] << 40;
            std::memcpy(out, &w0, 8);
            std::memcpy(out + 8, &w1, 8);
            std::memcpy(out + 16, &w2, 8);
        }
    }
    for (; i < n; ++i, out += 3) {
        const std::uint64_t c = colour[pixels[i]];
        out[0] = static_cast<std::uint8_t>(c);
        out[1] = static_cast<std::uint8_t>(c >> 8);
        out[2] = static_cast<std::uint8_t>(c >> 16);
    }
}

// An 8-bit input: the 24-bit header, then every pixel row through the colour map. The input
// is read and the output written in whole blocks. Returns false when a write failed.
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
    if (width <= 0 || height <= 0)
        return std::fwrite(headers, 1, kHeadersSize, out) == kHeadersSize;

    // A quarter of the scratch memory takes the input, the rest the output.
    Scratch scratch(kScratchBytes);
    const std::size_t inCapacity = scratch.size() / 4;
    std::uint8_t *const input = scratch.data();
    BlockWriter writer(out, input + inCapacity, scratch.size() - inCapacity);
    // Pixels mapped at once: three output bytes each.
    const std::size_t piece = std::min(inCapacity, writer.capacity() / 3);
    if (!writer.Put(headers, kHeadersSize)) return false;

    const auto table = ColourTable(colorMap);
    const ChannelMap channels = Channels(colorMap);
    // Every value's blue, green and red in the low three bytes of a 64-bit word, in the
    // file's byte order.
    std::uint64_t colour[256] = {};
    for (std::size_t v = 0; v < 256; ++v)
        colour[v] = table[3 * v] | std::uint64_t{table[3 * v + 1]} << 8 |
                    std::uint64_t{table[3 * v + 2]} << 16;
    const auto w = static_cast<std::uint64_t>(width);
    const std::size_t inPad = (4 - w % 4) % 4;
    const std::size_t outPad = (4 - (3 * w) % 4) % 4;
    static constexpr std::uint8_t kPad[4] = {};

    // input[next, end) is read and not yet converted; once a read came back short, the input
    // has ended and nothing more is read. No read asks for more than the rows still to come
    // (so a whole file costs no extra read to learn that it ended).
    std::size_t next = 0;
    std::size_t end = 0;
    bool exhausted = false;
    std::uint64_t unread = kColourTableSize + (w + inPad) * static_cast<std::uint64_t>(height);
    const auto available = [&]() -> std::size_t {
        if (next == end && !exhausted && unread > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(inCapacity, unread));
            end = std::fread(input, 1, want, in);
            next = 0;
            unread -= end;
            exhausted = end < want;
        }
        return end - next;
    };

    // Skips what `available` holds of the next `count` bytes; false when the input ended first.
    const auto skip = [&](std::size_t count) {
        while (count > 0) {
            const std::size_t there = available();
            if (there == 0) return false;
            const std::size_t k = std::min(count, there);
            next += k;
            count -= k;
        }
        return true;
    };

    // The colour table is skipped: the pixel rows begin at 1078, whatever bfOffBits says. It
    // is read, not sought past, so that the stream keeps what it has read ahead.
    bool ended = !skip(kColourTableSize);
    std::int32_t row = 0;
    for (; row < height && !ended; ++row) {
        for (std::uint64_t left = w; left > 0;) {
            const std::size_t there = available();
            if (there == 0) {  // the input ended: this row is cut short here
                ended = true;
                break;
            }
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(std::min(left, std::uint64_t{there}), piece));
            std::uint8_t *colours = writer.Reserve(3 * n);
            if (colours == nullptr) return false;
            MapPixels(input + next, n, colour, channels, colours);
            writer.Commit(3 * n);
            next += n;
            left -= n;
        }
        if (!ended && !skip(inPad)) ended = true;
        if (!writer.Put(kPad, outPad)) return false;
    }
    // After the end of the input every later row consists of its pad bytes alone.
    return writer.PutZeros(static_cast<std::uint64_t>(height - row) * outPad) && writer.Flush();
}

}  // namespace

int ColorBmp(const char *outputPath, const char *inputPath, int colorMap) {
    StdioFile in(inputPath, "rb");
    if (!in.IsOpen()) return kColorBmpCannotOpenInput;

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

    const bool written = bitCount == 24 ? CopyFile(in.get(), out.get())
                                        : Convert(in.get(), out.get(), headers, colorMap);
    const bool closed = out.Close();
    return written && closed ? kColorBmpOk : kColorBmpOutputFailed;
}

}  // namespace krt::host
