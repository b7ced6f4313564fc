// SPDX-License-Identifier: MIT
// Throughput of the host utilities, printed as figures (not a timed test):
// - KRTByteTOBase64 / KRTBase64TOByte beside OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on
//   the same 64 MiB in one run;
// - KRTColorBMP on a 256 x 288 and a 4096 x 4096 grey-scale BMP, and KRTImgData2BMP of a
//   256 x 288 image, each beside the plain copy of its bytes: the same input read in one
//   fread and the same number of bytes written in one fwrite, from buffers made beforehand
//   (a reference that leans on neither the C runtime's buffer nor its setvbuf, which glibc
//   ignores without a buffer of the caller's).
// Base64 figures are the best of several runs; file figures the median of many (a run is
// short, and a file system's hiccups would otherwise decide the best).
// Usage: krt-bench-host [scratch directory]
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

double MedianSeconds(int runs, const std::function<void()> &work) {
    std::vector<double> seconds;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        work();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::sort(seconds.begin(), seconds.end());
    return seconds[seconds.size() / 2];
}

// The plain copy of a conversion's bytes: reads the whole of `input` with one fread into
// `in` (its size) and writes `out` (the output's size) with one fwrite, without looking at
// the bytes. The buffers are the caller's, made before the timing.
bool PlainCopy(const std::string &input, std::vector<std::uint8_t> &in, const std::string &output,
               const std::vector<std::uint8_t> &out) {
    bool ok = true;
    if (!input.empty()) {
        std::FILE *from = std::fopen(input.c_str(), "rb");
        if (from == nullptr) return false;
        ok = std::fread(in.data(), 1, in.size(), from) == in.size();
        std::fclose(from);
    }
    std::FILE *to = std::fopen(output.c_str(), "wb");
    if (to == nullptr) return false;
    ok = std::fwrite(out.data(), 1, out.size(), to) == out.size() && ok;
    return std::fclose(to) == 0 && ok;
}

// A conversion of `input` to `output` beside the plain copy of the same bytes, in turn, so
// that both meet the same state of the machine; prints both medians and their ratio.
bool CompareWithCopy(const char *name, int runs, const std::string &input,
                     const std::string &output, const std::string &copy,
                     const std::function<bool()> &convert) {
    if (!convert()) return false;
    const std::size_t inBytes = input.empty() ? 0 : std::filesystem::file_size(input);
    std::vector<std::uint8_t> in(inBytes);
    const std::vector<std::uint8_t> out(std::filesystem::file_size(output), 0x5A);
    bool ok = true;
    std::vector<double> library, plain;
    for (int i = 0; i < runs; ++i) {
        library.push_back(MedianSeconds(1, [&] { ok = convert() && ok; }));
        plain.push_back(MedianSeconds(1, [&] { ok = PlainCopy(input, in, copy, out) && ok; }));
    }
    std::sort(library.begin(), library.end());
    std::sort(plain.begin(), plain.end());
    const double l = library[library.size() / 2], p = plain[plain.size() / 2];
    std::printf("%s (%zu bytes in, %zu out; median of %d%s)\n", name, inBytes, out.size(), runs,
                ok ? "" : "; A RUN FAILED");
    std::printf("  %-44s %10.1f us\n", "library", l * 1e6);
    std::printf("  %-44s %10.1f us\n", "plain copy: one fread, one fwrite", p * 1e6);
    std::printf("  ratio library/copy time: %.2f\n\n", l / p);
    std::filesystem::remove(copy);
    return ok;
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
    for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t r = random();
        std::memcpy(&data[i], &r, 8);
    }
    const std::size_t textSize = 4 * ((n + 2) / 3);
    std::vector<char> text(textSize + 1), reference(textSize + 1);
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
    std::printf("  ratio encode KRT/OpenSSL throughput: %.2f\n", encRef / enc);
    std::printf("  ratio decode KRT/OpenSSL throughput: %.2f\n\n", decRef / dec);
    (void)refDecoded;

    // ---- the BMP files ----
    const std::string grey = (dir / "krt-bench-grey.bmp").string();
    const std::string colour = (dir / "krt-bench-colour.bmp").string();
    const std::string copy = (dir / "krt-bench-copy.bin").string();
    bool ok = true;
    for (const int side : {0, 4096}) {
        const int width = side == 0 ? 256 : side, height = side == 0 ? 288 : side;
        std::vector<std::uint8_t> image(static_cast<std::size_t>(width) * height);
        for (std::size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
        KRTSetIMGLen(width, height);
        const int runs = side == 0 ? 301 : 9;
        const std::string size = std::to_string(width) + " x " + std::to_string(height);
        if (side == 0)
            ok = CompareWithCopy(("KRTImgData2BMP, " + size).c_str(), runs, "", grey, copy,
                                 [&] { return KRTImgData2BMP(image.data(), grey.c_str()) == 0; }) &&
                 ok;
        else
            ok = KRTImgData2BMP(image.data(), grey.c_str()) == 0 && ok;
        ok = CompareWithCopy(("KRTColorBMP, " + size).c_str(), runs, grey, colour, copy,
                             [&] { return KRTColorBMP(colour.c_str(), grey.c_str(), 0) == 0; }) &&
             ok;
    }
    std::filesystem::remove(grey);
    std::filesystem::remove(colour);
    if (!ok) {
        std::fprintf(stderr, "krt-bench-host: a conversion or a copy failed\n");
        return 1;
    }
    return 0;
}
