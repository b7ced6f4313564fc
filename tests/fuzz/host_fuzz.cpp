// SPDX-License-Identifier: MIT
// Fuzzes the host utilities that parse outside input: Base64 and hexadecimal text, and BMP
// files read by the pseudo-colour converter and the grey-scale reader. The output buffers are
// exactly as large as each function documents, so the sanitizers catch any write past them.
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
#include <filesystem>
#include <string>
#include <vector>

#include "krt.h"

namespace {

std::string TempPath(const char *what) {
    // TMPDIR when set: scripts/fuzz.sh points it at memory where it can.
    return (std::filesystem::temp_directory_path() /
            ("krt-fuzz-" + std::to_string(KRT_PROCESS_ID()) + "-" + what))
        .string();
}

bool WriteWhole(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

constexpr std::int64_t kMaxOutputBytes = 1 << 22;

std::int64_t Field32(const std::uint8_t *data, std::size_t size, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        if (at + i < size) value |= std::uint32_t{data[at + i]} << (8 * i);
    return static_cast<std::int32_t>(value);
}

// What the converter would write for this header: 24-bit rows of biWidth pixels, biHeight
// times.
std::int64_t AnnouncedOutputBytes(const std::uint8_t *data, std::size_t size) {
    const std::int64_t width = Field32(data, size, 18);
    const std::int64_t height = Field32(data, size, 22);
    if (width <= 0 || height <= 0) return 0;
    if (width > kMaxOutputBytes || height > kMaxOutputBytes) return kMaxOutputBytes + 1;
    return ((24 * width + 31) / 32 * 4) * height;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Text decoders, on the input as a NUL-terminated string.
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::size_t characters = std::char_traits<char>::length(text.c_str());
    std::vector<unsigned char> bytes(3 * ((characters + 3) / 4) + 1);
    int length = -1;
    KRTBase64TOByte(text.c_str(), &length, bytes.data());
    std::vector<unsigned char> hexBytes((characters + 1) / 2 + 1);
    KRTHexstrToByte(text.c_str(), &length, hexBytes.data());

    // BMP readers, on the input as a file.
    static const std::string input = TempPath("in.bmp");
    static const std::string output = TempPath("out.bmp");
    static const bool cleanedUpAtExit = std::atexit([] {
                                            std::remove(input.c_str());
                                            std::remove(output.c_str());
                                        }) == 0;
    (void)cleanedUpAtExit;
    if (!WriteWhole(input, data, size)) return 0;
    // A header may announce rows the input does not hold; each still gets its pad bytes, by
    // design. Keep the fuzzer's output files small.
    if (AnnouncedOutputBytes(data, size) <= kMaxOutputBytes)
        KRTColorBMP(output.c_str(), input.c_str(), size > 0 ? data[0] % 3 : 0);
    KRTSetIMGLen(16, 8);
    unsigned char image[16 * 8];
    int imageSize = 0;
    KRTGetImgDataFromBMP(0, input.c_str(), image, &imageSize);
    return 0;
}
