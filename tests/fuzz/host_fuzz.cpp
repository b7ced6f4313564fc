// SPDX-License-Identifier: MIT
// Fuzzes the host utilities that parse outside input: Base64 and hexadecimal text, and BMP
// files read by the pseudo-colour converter and the grey-scale reader. Every output buffer is
// exactly as large as krt.h documents, with guard bytes behind it, so a write past it is
// caught with and without the sanitizers; results are checked against what the header
// promises (counts, round trips, the bytes a reader delivers).
#ifdef _WIN32
#include <process.h>
#define KRT_PROCESS_ID _getpid
#else
#include <unistd.h>
#define KRT_PROCESS_ID getpid
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"

namespace {

using krt::fuzz::GuardedBuffer;

krt::fuzz::Goal base64RoundTrip("Base64 text decoded, and bytes encoded and back");
krt::fuzz::Goal colourConverted("an 8-bit BMP converted (0)");
krt::fuzz::Goal colourRefused("a BMP refused by the converter (2, 3 or 4)");
krt::fuzz::Goal greyRead("grey pixels read from a file (0)");
krt::fuzz::Goal greyShort("a grey-scale file too short (-8)");

std::string TempPath(const char *what) {
    // TMPDIR when set: scripts/fuzz.sh points it at memory where it can.
    return (std::filesystem::temp_directory_path() /
            ("krt-fuzz-" + std::to_string(KRT_PROCESS_ID()) + "-" + what))
        .string();
}

#ifdef _WIN32
constexpr const char *kNullDevice = "NUL";
#else
constexpr const char *kNullDevice = "/dev/null";
#endif

bool WriteWhole(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

std::vector<std::uint8_t> ReadWhole(const std::string &path) {
    std::vector<std::uint8_t> bytes;
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    std::uint8_t chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(file);
    return bytes;
}

std::int64_t Field(const std::uint8_t *data, std::size_t size, std::size_t at, int bytes) {
    std::uint32_t value = 0;
    for (int i = 0; i < bytes; ++i)
        if (at + static_cast<std::size_t>(i) < size)
            value |= std::uint32_t{data[at + static_cast<std::size_t>(i)]} << (8 * i);
    return bytes == 4 ? static_cast<std::int32_t>(value) : value;
}

// Outputs up to this size are written to a file and checked; larger ones (up to the second
// bound) go to the null device, so that the fuzzer meets them at the cost of the conversion
// alone. The converter streams, so its cost grows with the output, which bounds the rest.
constexpr std::int64_t kCheckedOutputBytes = 1 << 20;
constexpr std::int64_t kMaxOutputBytes = 16 << 20;

void Text(const std::uint8_t *data, std::size_t size) {
    // Decoders, on the input as a NUL-terminated string.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t characters = std::strlen(text.c_str());
    GuardedBuffer bytes(KRT_BASE64_DECODED_MAX(characters));
    int length = -1;
    const int decoded = KRTBase64TOByte(text.c_str(), &length, bytes.data());
    bytes.CheckGuard();
    if (decoded < 0 || static_cast<std::size_t>(decoded) > bytes.size() || length != decoded)
        __builtin_trap();
    GuardedBuffer hexBytes(KRT_HEX_DECODED_MAX(characters));
    length = -1;
    KRTHexstrToByte(text.c_str(), &length, hexBytes.data());
    hexBytes.CheckGuard();
    if (static_cast<std::size_t>(length) != hexBytes.size()) __builtin_trap();

    // Encoders, on the input as bytes, and back.
    const int n = static_cast<int>(size);
    GuardedBuffer base64(KRT_BASE64_TEXT_SIZE(size));
    const int characters64 = KRTByteTOBase64(data, n, reinterpret_cast<char *>(base64.data()));
    base64.CheckGuard();
    if (static_cast<std::size_t>(characters64) + 1 != base64.size() ||
        base64.data()[characters64] != 0)
        __builtin_trap();
    GuardedBuffer back(KRT_BASE64_DECODED_MAX(static_cast<std::size_t>(characters64)));
    length = -1;
    const int again =
        KRTBase64TOByte(reinterpret_cast<const char *>(base64.data()), &length, back.data());
    back.CheckGuard();
    if (again != n || length != n || (n > 0 && std::memcmp(back.data(), data, size) != 0))
        __builtin_trap();
    base64RoundTrip.Reached(decoded > 0 && n > 0);

    GuardedBuffer hex(KRT_HEX_TEXT_SIZE(size));
    KRTByteToHexstr(data, n, reinterpret_cast<char *>(hex.data()));
    hex.CheckGuard();
    if (std::strlen(reinterpret_cast<const char *>(hex.data())) != 2 * size) __builtin_trap();
    GuardedBuffer hexBack(size);
    length = -1;
    KRTHexstrToByte(reinterpret_cast<const char *>(hex.data()), &length, hexBack.data());
    hexBack.CheckGuard();
    if (length != n || (n > 0 && std::memcmp(hexBack.data(), data, size) != 0)) __builtin_trap();
}

void ColourBmp(const std::string &input, const std::string &output, const std::uint8_t *data,
               std::size_t size) {
    const std::int64_t width = Field(data, size, 18, 4);
    const std::int64_t height = Field(data, size, 22, 4);
    const std::int64_t bits = Field(data, size, 28, 2);
    if (width > kMaxOutputBytes || height > kMaxOutputBytes) return;
    const std::int64_t stride = width > 0 ? (24 * width + 31) / 32 * 4 : 0;
    const std::int64_t announced = 54 + (height > 0 ? stride * height : 0);
    if (announced > kMaxOutputBytes) return;
    const bool checked = announced <= kCheckedOutputBytes;
    std::remove(output.c_str());
    const int result = KRTColorBMP(checked ? output.c_str() : kNullDevice, input.c_str(),
                                   size > 0 ? data[0] % 3 : 0);
    // 0..5, or -4 for an output beyond 32-bit file sizes (nothing written).
    if ((result < 0 && result != -4) || result > 5) __builtin_trap();
    colourRefused.Reached(result >= 2 && result <= 4);
    if (!checked) return;
    const std::vector<std::uint8_t> out = ReadWhole(output);
    if (result >= 1 && result <= 4 && std::filesystem::exists(output)) __builtin_trap();
    if (result != 0) return;
    if (bits == 8) {
        // The header always, then at most what it announces.
        if (out.size() < 54 || static_cast<std::int64_t>(out.size()) > announced) __builtin_trap();
        colourConverted.Reached(height > 0 && width > 0);
    }
}

void GreyBmp(const std::string &input, const std::uint8_t *data, std::size_t size,
             std::uint8_t geometry) {
    // Several geometries: a row of one pixel, odd widths, the default.
    static const int kGeometries[][2] = {{16, 8}, {1, 1}, {5, 3}, {3, 7}, {256, 288}, {33, 2}};
    const auto &g = kGeometries[geometry % (sizeof kGeometries / sizeof kGeometries[0])];
    KRTSetIMGLen(g[0], g[1]);
    const std::size_t pixels = static_cast<std::size_t>(g[0]) * static_cast<std::size_t>(g[1]);
    GuardedBuffer image(pixels, 0x5A);
    int imageSize = -1;
    const int result = KRTGetImgDataFromBMP(0, input.c_str(), image.data(), &imageSize);
    image.CheckGuard();
    if (result == 0) {
        // The pixels are the file's bytes from offset 1078 on.
        if (imageSize != static_cast<int>(pixels) || size < 1078 + pixels ||
            std::memcmp(image.data(), data + 1078, pixels) != 0)
            __builtin_trap();
        greyRead.Reached();
    } else if (result == -8) {
        if (size >= 1078 + pixels) __builtin_trap();
        greyShort.Reached();
    } else {
        __builtin_trap();
    }
    KRTSetIMGLen(256, 288);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Text(data, size);

    // BMP readers, on the input as a file.
    static const std::string input = TempPath("in.bmp");
    static const std::string output = TempPath("out.bmp");
    static const bool cleanedUpAtExit = std::atexit([] {
                                            std::remove(input.c_str());
                                            std::remove(output.c_str());
                                        }) == 0;
    (void)cleanedUpAtExit;
    if (!WriteWhole(input, data, size)) return 0;
    ColourBmp(input, output, data, size);
    GreyBmp(input, data, size, size > 1 ? data[1] : 0);
    return 0;
}
