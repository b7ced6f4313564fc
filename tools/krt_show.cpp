// SPDX-License-Identifier: MIT
// krt-show FILE.bmp [--scale N | --size WIDTHxHEIGHT] [--seconds N]
//
// Shows an 8-bit BMP file in a window, painted by the library's KRTShowFingerData and
// stretched to the window. Reads the standard layout (rows padded to 4 bytes, bottom-up or
// top-down) and the unpadded one that KRTImgData2BMP writes for a width that is no multiple
// of 4, the latter only for a file that ends where its rows end. The colour table is reduced
// to grey levels. A window is at most 32767 pixels wide and high, as X and Windows allow.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "krt_show.h"

namespace {

std::uint32_t Le(const std::vector<std::uint8_t> &b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

bool ReadFile(const char *path, std::vector<std::uint8_t> *bytes) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) return false;
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// Decodes the file; an empty text on success, else what is wrong with it.
std::string Decode(const std::vector<std::uint8_t> &b, krt_show::Picture *picture) {
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') return "not a BMP file";
    const std::uint32_t offBits = Le(b, 10, 4);
    const std::uint32_t infoSize = Le(b, 14, 4);
    const auto width = static_cast<std::int32_t>(Le(b, 18, 4));
    const auto height = static_cast<std::int32_t>(Le(b, 22, 4));
    if (Le(b, 28, 2) != 8 || Le(b, 30, 4) != 0) return "not an uncompressed 8-bit BMP";
    if (width <= 0 || width > 65535 || height == 0 || height < -65535 || height > 65535)
        return "unusable size";
    std::uint32_t colours = Le(b, 46, 4);
    if (colours == 0 || colours > 256) colours = 256;
    const std::size_t rows = static_cast<std::size_t>(height < 0 ? -height : height);
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t padded = (w + 3) / 4 * 4;
    if (offBits > b.size()) return "file too short";
    const std::size_t available = b.size() - offBits;
    std::size_t stride = padded;
    if (available / padded < rows) {
        // The unpadded layout only when its rows fill the file exactly and the header claims
        // no more (KRTImgData2BMP leaves both sizes 0): a padded file cut short would
        // otherwise be read as it, sheared.
        const std::uint32_t fileSize = Le(b, 2, 4);
        const std::uint32_t imageSize = Le(b, 34, 4);
        if (available != w * rows || fileSize > b.size() ||
            (imageSize != 0 && imageSize != w * rows))
            return "file too short";
        stride = w;
    }
    std::uint8_t level[256] = {};
    const std::size_t table = 14 + std::size_t{infoSize};
    for (std::size_t i = 0;
         i < colours && table + 4 * i + 3 <= offBits && table + 4 * i + 3 < b.size(); ++i)
        level[i] = static_cast<std::uint8_t>(
            (b[table + 4 * i + 2] * 77u + b[table + 4 * i + 1] * 150u + b[table + 4 * i] * 29u) >>
            8);
    picture->width = width;
    picture->height = static_cast<int>(rows);
    picture->grey.resize(w * rows);
    for (std::size_t y = 0; y < rows; ++y) {
        const std::size_t fileRow = height > 0 ? rows - 1 - y : y;  // positive: bottom-up
        const std::uint8_t *in = &b[offBits + fileRow * stride];
        for (std::size_t x = 0; x < w; ++x) picture->grey[y * w + x] = level[in[x]];
    }
    return {};
}

int Usage() {
    std::fprintf(stderr,
                 "usage: krt-show FILE.bmp [--scale N | --size WIDTHxHEIGHT] [--seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    const char *path = nullptr;
    int scale = 1, width = 0, height = 0, seconds = 0;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--scale") == 0 && hasValue) {
            scale = std::atoi(argv[++i]);
            if (scale < 1 || scale > 16) return Usage();
        } else if (std::strcmp(argv[i], "--size") == 0 && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2 || width < 1 || height < 1 ||
                width > 8192 || height > 8192)
                return Usage();
        } else if (std::strcmp(argv[i], "--seconds") == 0 && hasValue) {
            seconds = std::atoi(argv[++i]);
            if (seconds < 1) return Usage();
        } else if (argv[i][0] != '-' && path == nullptr) {
            path = argv[i];
        } else {
            return Usage();
        }
    }
    if (path == nullptr) return Usage();

    std::vector<std::uint8_t> bytes;
    if (!ReadFile(path, &bytes)) {
        std::fprintf(stderr, "krt-show: cannot read %s\n", path);
        return 1;
    }
    krt_show::Picture picture;
    const std::string wrong = Decode(bytes, &picture);
    if (!wrong.empty()) {
        std::fprintf(stderr, "krt-show: %s: %s\n", path, wrong.c_str());
        return 1;
    }
    // The window systems keep a window's size in 16 bits (X11 in its requests, Windows in the
    // size of a message): a larger size would wrap around.
    constexpr long long kMaxWindowSize = 32767;
    const long long windowWidth = width > 0 ? width : static_cast<long long>(picture.width) * scale;
    const long long windowHeight =
        height > 0 ? height : static_cast<long long>(picture.height) * scale;
    if (windowWidth > kMaxWindowSize || windowHeight > kMaxWindowSize) {
        std::fprintf(stderr,
                     "krt-show: a window of %lld x %lld pixels is too large (at most %lld x "
                     "%lld); choose a smaller --scale or --size\n",
                     windowWidth, windowHeight, kMaxWindowSize, kMaxWindowSize);
        return 1;
    }
    krt_show::Options options;
    options.windowWidth = static_cast<int>(windowWidth);
    options.windowHeight = static_cast<int>(windowHeight);
    options.seconds = seconds;
    const std::string title = std::string("krt-show ") + path;
    options.title = title.c_str();
    return krt_show::ShowInWindow(picture, options);
}
