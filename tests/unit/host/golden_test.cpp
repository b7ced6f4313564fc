// SPDX-License-Identifier: MIT
// Golden files (tests/golden/host): a small grey-scale BMP written by KRTImgData2BMP and its
// three pseudo-colour conversions by KRTColorBMP, compared byte for byte. Where the build
// machine has ImageMagick, a standard decoder also reads the golden files and a conversion
// of the default geometry, and must see the expected pixels the right way up.
//
// Pillow, where the build machine's Python has it, must read the same files: two independent
// decoders, one of which (ImageMagick) refuses a header whose bfSize is not the file's length.
//
// Set KRT_HOST_REGENERATE_GOLDEN=1 to rewrite the golden files from the current code (then
// look at them: convert grey_64x32.bmp /tmp/grey.png).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "host_test_util.h"
#include "krt.h"

namespace {

using krt::host::test::Bytes;
using krt::host::test::ReadAll;
using krt::host::test::ScratchDir;
using krt::host::test::WriteAll;

class HostGolden : public krt::host::test::ProcessValuesTest {};

constexpr int kWidth = 64;
constexpr int kHeight = 32;

// Top row first: a ramp 0..255 from left to right in the upper half, right to left in the
// lower half, and a white 8 x 8 square in the top left corner, so that the orientation
// shows.
std::uint8_t GreyAt(int x, int y) {
    if (x < 8 && y < 8) return 255;
    const int ramp = x * 255 / (kWidth - 1);
    return static_cast<std::uint8_t>(y < kHeight / 2 ? ramp : 255 - ramp);
}

Bytes GoldenImage() {
    Bytes image;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) image.push_back(GreyAt(x, y));
    return image;
}

std::string Golden(const std::string &name) {
    return std::string(KRT_HOST_GOLDEN_DIR) + "/" + name;
}

std::string MapFile(int map) {
    return "color_map" + std::to_string(map) + "_64x32.bmp";
}

bool Regenerate() {
    return std::getenv("KRT_HOST_REGENERATE_GOLDEN") != nullptr;
}

TEST_F(HostGolden, GreyScaleFileAndItsThreeConversions) {
    ScratchDir dir;
    KRTSetIMGLen(kWidth, kHeight);
    const Bytes image = GoldenImage();
    const std::string grey = Regenerate() ? Golden("grey_64x32.bmp") : dir.File("grey.bmp");
    ASSERT_EQ(KRTImgData2BMP(image.data(), grey.c_str()), KRT_OK);
    EXPECT_EQ(ReadAll(grey), ReadAll(Golden("grey_64x32.bmp")));
    for (int map : {0, 1, 2}) {
        const std::string out = Regenerate() ? Golden(MapFile(map)) : dir.File(MapFile(map));
        ASSERT_EQ(KRTColorBMP(out.c_str(), Golden("grey_64x32.bmp").c_str(), map), 0);
        const Bytes produced = ReadAll(out);
        ASSERT_EQ(produced.size(), 54u + 3u * kWidth * kHeight);
        EXPECT_EQ(produced, ReadAll(Golden(MapFile(map)))) << map;
    }
}

#if (defined(KRT_IM_CONVERT) && defined(KRT_IM_IDENTIFY)) || defined(KRT_PILLOW_PYTHON)

// The colour of v under a map, as red, green, blue (the order of a decoder's RGB output).
Bytes Rgb(std::uint8_t v, int map) {
    const auto below = static_cast<std::uint8_t>(v - 1);
    if (map == 0) return {255, below, v};
    if (map == 1) return {v, below, 255};
    return {below, 255, v};
}

// Runs `command` through the system's command processor and returns its exit status.
int Run(const std::string &command) {
    return std::system(command.c_str());
}

// The decoder must exit with 0 and say nothing on its error output; what it said is shown.
void ExpectQuiet(int status, const std::string &bmp, const ScratchDir &dir) {
    const Bytes said = ReadAll(dir.File("stderr.txt"));
    EXPECT_EQ(status, 0) << bmp << ": " << std::string(said.begin(), said.end());
    EXPECT_TRUE(said.empty()) << bmp << ": " << std::string(said.begin(), said.end());
}

#endif

#if defined(KRT_IM_CONVERT) && defined(KRT_IM_IDENTIFY)

// The pixels ImageMagick sees, top row first: "gray" (1 byte) or "rgb" (3 bytes).
Bytes Decode(const std::string &bmp, const std::string &format, const ScratchDir &dir) {
    const std::string raw = dir.File("decoded.raw");
    std::remove(raw.c_str());
    const int status = Run(std::string("\"") + KRT_IM_CONVERT + "\" \"" + bmp + "\" -depth 8 " +
                           format + ":\"" + raw + "\" 2> \"" + dir.File("stderr.txt") + "\"");
    ExpectQuiet(status, bmp, dir);
    return ReadAll(raw);
}

// "BMP3 256 288 DirectClass sRGB" and the like, as identify reports the file.
std::string Identify(const std::string &bmp, const ScratchDir &dir) {
    const std::string txt = dir.File("identify.txt");
    const int status = Run(std::string("\"") + KRT_IM_IDENTIFY + "\" -format \"%m %w %h %r\" \"" +
                           bmp + "\" > \"" + txt + "\" 2> \"" + dir.File("stderr.txt") + "\"");
    ExpectQuiet(status, bmp, dir);
    std::ifstream in(txt);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

TEST_F(HostGolden, AStandardDecoderReadsTheGoldenFiles) {
    ScratchDir dir;
    const Bytes image = GoldenImage();
    EXPECT_EQ(Decode(Golden("grey_64x32.bmp"), "gray", dir), image);
    for (int map : {0, 1, 2}) {
        Bytes expected;
        for (std::uint8_t v : image) {
            const Bytes rgb = Rgb(v, map);
            expected.insert(expected.end(), rgb.begin(), rgb.end());
        }
        EXPECT_EQ(Decode(Golden(MapFile(map)), "rgb", dir), expected) << map;
    }
}

TEST_F(HostGolden, AStandardDecoderReadsTheDefaultGeometry) {
    ScratchDir dir;
    Bytes image(256 * 288);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>((i % 256) ^ (i / 256));
    const std::string grey = dir.File("default.bmp");
    ASSERT_EQ(KRTImgData2BMP(image.data(), grey.c_str()), KRT_OK);
    EXPECT_EQ(Identify(grey, dir), "BMP3 256 288 PseudoClass Gray");
    EXPECT_EQ(Decode(grey, "gray", dir), image);
    for (int map : {0, 1, 2}) {
        const std::string colour = dir.File("default_colour.bmp");
        ASSERT_EQ(KRTColorBMP(colour.c_str(), grey.c_str(), map), 0);
        EXPECT_EQ(Identify(colour, dir), "BMP3 256 288 DirectClass sRGB");
        Bytes expected;
        for (std::uint8_t v : image) {
            const Bytes rgb = Rgb(v, map);
            expected.insert(expected.end(), rgb.begin(), rgb.end());
        }
        EXPECT_EQ(Decode(colour, "rgb", dir), expected) << map;
    }
}

#endif  // KRT_IM_CONVERT && KRT_IM_IDENTIFY

#ifdef KRT_PILLOW_PYTHON

// What Pillow decodes: mode, size and the pixels as grey ("L") or RGB bytes, top row first.
struct PillowView {
    std::string header;  // "L 64 32" and the like
    Bytes pixels;
};

PillowView PillowDecode(const std::string &bmp, const ScratchDir &dir) {
    const std::string raw = dir.File("pillow.raw");
    const std::string txt = dir.File("pillow.txt");
    std::remove(raw.c_str());
    const std::string script =
        "import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
        "open(sys.argv[2], 'wb').write(im.tobytes()); "
        "print(im.format, im.mode, im.width, im.height)";
    const int status =
        Run(std::string("\"") + KRT_PILLOW_PYTHON + "\" -c \"" + script + "\" \"" + bmp + "\" \"" +
            raw + "\" > \"" + txt + "\" 2> \"" + dir.File("stderr.txt") + "\"");
    ExpectQuiet(status, bmp, dir);
    std::ifstream in(txt);
    PillowView view;
    std::getline(in, view.header);
    view.pixels = ReadAll(raw);
    return view;
}

TEST_F(HostGolden, PillowReadsTheGoldenFilesAndTheDefaultGeometry) {
    ScratchDir dir;
    const Bytes image = GoldenImage();
    const PillowView grey = PillowDecode(Golden("grey_64x32.bmp"), dir);
    EXPECT_EQ(grey.header, "BMP L 64 32");
    EXPECT_EQ(grey.pixels, image);
    for (int map : {0, 1, 2}) {
        Bytes expected;
        for (std::uint8_t v : image) {
            const Bytes rgb = Rgb(v, map);
            expected.insert(expected.end(), rgb.begin(), rgb.end());
        }
        const PillowView colour = PillowDecode(Golden(MapFile(map)), dir);
        EXPECT_EQ(colour.header, "BMP RGB 64 32") << map;
        EXPECT_EQ(colour.pixels, expected) << map;
    }
    KRTSetIMGLen(256, 288);
    Bytes big(256 * 288);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<std::uint8_t>((i % 256) ^ (i / 256));
    const std::string file = dir.File("default.bmp");
    ASSERT_EQ(KRTImgData2BMP(big.data(), file.c_str()), KRT_OK);
    const PillowView view = PillowDecode(file, dir);
    EXPECT_EQ(view.header, "BMP L 256 288");
    EXPECT_EQ(view.pixels, big);
}

#endif  // KRT_PILLOW_PYTHON

}  // namespace
