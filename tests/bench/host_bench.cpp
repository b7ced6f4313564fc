// SPDX-License-Identifier: MIT
// Throughput of the host utilities, printed as figures (not a timed test):
// - KRTByteTOBase64 / KRTBase64TOByte beside OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on
//   the same 64 MiB in one run;
// - KRTColorBMP on a 4096 x 4096 grey-scale BMP beside a plain buffered copy that reads the
//   same input and writes the same number of bytes as the conversion.
// Each figure is the best of several runs. Usage: krt-bench-host [scratch directory]
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "krt.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the fastest of `runs` calls, since a disturbance from the rest of the system can only make
// a run slower. `work` is called again for each run, so it must be repeatable, and whatever it
// stores through its captures is the outcome of the last run, not of the fastest.
double BestSeconds(int runs, const std::function<void()> &work) {
    double best = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// Binary mebibytes: 64 MiB handled in 0.05 s gives 1280.
double MiBps(std::size_t bytes, double seconds) {
    return bytes / seconds / (1024.0 * 1024.0);
}

void Line(const char *name, std::size_t bytes, double seconds) {
    std::printf("  %-44s %8.1f MiB/s  (%.3f s)\n", name, MiBps(bytes, seconds), seconds);
}

// Reads `input` and writes `outputBytes` bytes to `output` through 64 KiB stdio buffers,
// 3 bytes out per byte in, without looking at the bytes.
bool BufferedCopy(const std::string &input, const std::string &output, std::size_t outputBytes) {
    std::FILE *in = std::fopen(input.c_str(), "rb");
    std::FILE *out = std::fopen(output.c_str(), "wb");
    if (in == nullptr || out == nullptr) return false;
    // setvbuf has to come before the first read or write on a stream, so both buffers are set
    // right after opening.
    std::setvbuf(in, nullptr, _IOFBF, 64 * 1024);
    std::setvbuf(out, nullptr, _IOFBF, 64 * 1024);
    static std::uint8_t chunk[4096];
    // Stays zero-filled: only the amount written matters for the comparison, not the content.
    static std::uint8_t wide[3 * 4096];
    std::size_t written = 0, n;
    // The output count is tested first, so nothing more is read once enough has been written. A
    // full chunk of 4096 bytes turns into 12288, and the min below cuts the last write to land
    // exactly on `outputBytes`. Input that ends too early leaves `written` short, which the final
    // comparison reports.
    while (written < outputBytes && (n = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        const std::size_t m = std::min(3 * n, outputBytes - written);
        if (std::fwrite(wide, 1, m, out) != m) return false;
        written += m;
    }
    std::fclose(in);
    // fclose flushes what stdio still buffers, so a late write error shows only in its result. It
    // comes first in the condition so that the stream is closed whatever the count says.
    return std::fclose(out) == 0 && written == outputBytes;
}

}  // namespace

int main(int argc, char **argv) {
    const std::filesystem::path dir =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    constexpr int kRuns = 5;

    // ---- Base64 on 64 MiB ----
    const std::size_t n = 64u * 1024 * 1024;
    std::vector<std::uint8_t> data(n);
    std::mt19937_64 random(42);
    // Eight bytes a step stay inside the vector because n is a multiple of 8. The fixed seed gives
    // the same input on each start of the program.
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t r = random();
        std::memcpy(&data[i], &r, 8);
    }
    // Four characters for each group of three bytes, the last group rounded up: 67108864 bytes are
    // 22369621 whole groups and one byte over, so 22369622 groups and 89478488 characters. The
    // buffers add one for the terminating NUL.
    const std::size_t textSize = 4 * ((n + 2) / 3);
    std::vector<char> text(textSize + 1), reference(textSize + 1);
    // EVP_DecodeBlock writes three bytes for the padded last group too, n + 2 here, so a buffer of
    // exactly n bytes would be overrun.
    std::vector<std::uint8_t> decoded(n + 3), referenceDecoded(n + 3);

    int encoded = 0, count = 0, refEncoded = 0, refDecoded = 0;
    const double enc = BestSeconds(
        kRuns, [&] { encoded = KRTByteTOBase64(data.data(), static_cast<int>(n), text.data()); });
    const double encRef = BestSeconds(kRuns, [&] {
        refEncoded = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(reference.data()),
                                     data.data(), static_cast<int>(n));
    });
    const double dec = BestSeconds(kRuns, [&] {
        int stored = 0;
        count = KRTBase64TOByte(text.data(), &stored, decoded.data());
    });
    // Decodes the text that EVP_EncodeBlock left in `reference`, with the length it returned, so
    // this has to run after the encoding above.
    const double decRef = BestSeconds(kRuns, [&] {
        refDecoded =
            EVP_DecodeBlock(referenceDecoded.data(),
                            reinterpret_cast<const unsigned char *>(reference.data()), refEncoded);
    });
    const bool sameText =
        encoded == refEncoded && std::memcmp(text.data(), reference.data(), textSize + 1) == 0;
    // EVP_DecodeBlock counts the bytes that padding stands for; 64 MiB = 3k + 1 leaves 2.
    const bool sameBytes = static_cast<std::size_t>(count) == n &&
                           std::memcmp(decoded.data(), data.data(), n) == 0 &&
                           std::memcmp(referenceDecoded.data(), data.data(), n) == 0;
    std::printf("Base64, 64 MiB of random bytes (best of %d; outputs %s)\n", kRuns,
                sameText && sameBytes ? "identical" : "DIFFER");
    Line("KRTByteTOBase64 (bytes in)", n, enc);
    Line("EVP_EncodeBlock (bytes in)", n, encRef);
    Line("KRTBase64TOByte (bytes out)", n, dec);
    Line("EVP_DecodeBlock (bytes out)", n, decRef);
    // Both sides handle the same bytes, so the throughput ratio is the inverse ratio of the times:
    // 0.10 s for OpenSSL against 0.05 s for KRT prints 2.00, and above 1 means KRT is faster.
    std::printf("  ratio encode KRT/OpenSSL throughput: %.2f\n", encRef / enc);
    std::printf("  ratio decode KRT/OpenSSL throughput: %.2f\n\n", decRef / dec);
    (void)refDecoded;

    // ---- KRTColorBMP on 4096 x 4096 ----
    const int side = 4096;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(side) * side);
    // The row number i / 4096 makes neighbouring rows differ: 7 * 4096 is a multiple of 256, so
    // without it each row would hold the same bytes.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    const std::string grey = (dir / "krt-bench-grey.bmp").string();
    const std::string colour = (dir / "krt-bench-colour.bmp").string();
    const std::string copy = (dir / "krt-bench-copy.bin").string();
    // KRTImgData2BMP is given only pixels and a path, so the dimensions have to be set beforehand.
    KRTSetIMGLen(side, side);
    if (KRTImgData2BMP(image.data(), grey.c_str()) != 0) {
        std::fprintf(stderr, "cannot write %s\n", grey.c_str());
        return 1;
    }
    int result = -1;
    const double conv =
        BestSeconds(kRuns, [&] { result = KRTColorBMP(colour.c_str(), grey.c_str(), 0); });
    // Taken from the converted file, so that the copy below writes exactly as many bytes as the
    // conversion did.
    const std::size_t outBytes = static_cast<std::size_t>(std::filesystem::file_size(colour));
    bool copied = false;
    const double plain = BestSeconds(kRuns, [&] { copied = BufferedCopy(grey, copy, outBytes); });
    std::printf("KRTColorBMP, 4096 x 4096 (%zu bytes in, %zu out; best of %d; result %d%s)\n",
                static_cast<std::size_t>(std::filesystem::file_size(grey)), outBytes, kRuns, result,
                copied ? "" : "; COPY FAILED");
    Line("KRTColorBMP (bytes written)", outBytes, conv);
    Line("buffered copy, same bytes in and out", outBytes, plain);
    std::printf("  ratio KRTColorBMP/copy throughput: %.2f\n", plain / conv);
    std::filesystem::remove(grey);
    std::filesystem::remove(colour);
    std::filesystem::remove(copy);
    // Differing outputs or a failed copy show in the printed text only; they do not change the
    // exit status.
    return 0;
}
