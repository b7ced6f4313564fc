// SPDX-License-Identifier: MIT
// KRTColorBMP.
#include <gtest/gtest.h>

#include <array>
#include <climits>

#include "host_test_util.h"
#include "krt.h"

namespace {

using krt::host::test::Bytes;
using krt::host::test::Exists;
using krt::host::test::Le16;
using krt::host::test::Le32;
using krt::host::test::PutLe16;
using krt::host::test::PutLe32;
using krt::host::test::ReadAll;
using krt::host::test::ScratchDir;
using krt::host::test::WriteAll;

// Checks KRTColorBMP, which turns an 8-bit BMP into a 24-bit one by giving each pixel value a
// colour, and copies an input that is already 24-bit. Most tests build a file with EightBit, patch
// header fields with PutLe16 and PutLe32, convert it and compare the output byte by byte. Besides
// 0 for success, the results seen are 1 for an input that cannot be opened, 2 to 4 for a wrong
// signature, bit count or compression, 5 for an output that cannot be created or written, and -4
// for one that is too large.
class HostColorBmp : public krt::host::test::ProcessValuesTest {};

// An 8-bit BMP of the fixed layout: headers, a 1024-byte colour table (here not a grey ramp,
// to show that it is skipped), rows padded to 4 bytes with `padByte`.
Bytes EightBit(int width, int height, const Bytes &pixels, std::uint8_t padByte = 0xEE) {
    // Fields not set below stay 0, among them the compression and both size fields. Tests that
    // need other values patch the returned bytes.
    Bytes file(1078, 0);
    file[0] = 'B';
    file[1] = 'M';
    PutLe32(file, 10, 1078);
    PutLe32(file, 14, 40);
    PutLe32(file, 18, static_cast<std::uint32_t>(width));
    PutLe32(file, 22, static_cast<std::uint32_t>(height));
    PutLe16(file, 26, 1);
    PutLe16(file, 28, 8);
    // Neighbouring table bytes differ, so a converter that looked pixels up in the table would
    // give colours the tests do not expect.
    for (std::size_t i = 54; i < 1078; ++i) file[i] = static_cast<std::uint8_t>(i * 13);
    // Must come before the casts below, which would turn a negative size into a huge one. Callers
    // may then pass no pixels at all.
    if (width <= 0 || height <= 0) return file;
    const std::size_t w = static_cast<std::size_t>(width);
    // The outer modulo turns 4 into 0 for widths that need no padding: width 5 gives 3, width 8
    // gives 0.
    const std::size_t pad = (4 - w % 4) % 4;
    for (std::size_t row = 0; row < static_cast<std::size_t>(height); ++row) {
        // `pixels` holds the rows without padding and needs at least width * height bytes. Rows go
        // out in the order given, so the first one is the first in the file.
        file.insert(file.end(), pixels.begin() + static_cast<std::ptrdiff_t>(row * w),
                    pixels.begin() + static_cast<std::ptrdiff_t>((row + 1) * w));
        file.insert(file.end(), pad, padByte);
    }
    return file;
}

using Bgr = std::array<std::uint8_t, 3>;

// Takes the three bytes in file order: blue, green, red. The offset is not checked here, so
// callers assert the file size first.
Bgr PixelAt(const Bytes &file, std::size_t offset) {
    return {file[offset], file[offset + 1], file[offset + 2]};
}

// The colours of known values under each map: the four values the maps are specified with (0,
// 1, 128, 255: both ends, the wrap of v - 1 at 0) and four more across the range, each written
// out by hand as (blue, green, red). The eight values repeat across a row of 43 pixels, so
// that every way the conversion takes pixels (in blocks of 16 and of 8, and one at a time)
// meets each of them.
TEST_F(HostColorBmp, ColourMapsOnKnownValues) {
    ScratchDir dir;
    const std::string input = dir.File("in.bmp");
    const Bytes values{0, 1, 128, 255, 2, 127, 129, 254};
    constexpr std::size_t kWidth = 43;
    Bytes row;
    for (std::size_t i = 0; i < kWidth; ++i) row.push_back(values[(i + i / 16) % 8]);
    WriteAll(input, EightBit(static_cast<int>(kWidth), 1, row));
    const Bgr map0[8] = {{0, 255, 255}, {1, 0, 255},     {128, 127, 255}, {255, 254, 255},
                         {2, 1, 255},   {127, 126, 255}, {129, 128, 255}, {254, 253, 255}};
    const Bgr map1[8] = {{255, 255, 0}, {255, 0, 1},     {255, 127, 128}, {255, 254, 255},
                         {255, 1, 2},   {255, 126, 127}, {255, 128, 129}, {255, 253, 254}};
    const Bgr map2[8] = {{0, 255, 255}, {1, 255, 0},     {128, 255, 127}, {255, 255, 254},
                         {2, 255, 1},   {127, 255, 126}, {129, 255, 128}, {254, 255, 253}};
    const struct {
        int colorMap;
        const Bgr *colours;
    } cases[] = {{0, map0}, {1, map1}, {2, map2}, {7, map2}, {-1, map2}, {INT_MIN, map2}};
    for (const auto &c : cases) {
        const std::string output = dir.File("out" + std::to_string(c.colorMap) + ".bmp");
        ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), c.colorMap), 0) << c.colorMap;
        const Bytes file = ReadAll(output);
        ASSERT_EQ(file.size(), 54u + 3 * kWidth + 3) << c.colorMap;  // 129 bytes and 3 pad
        for (std::size_t i = 0; i < kWidth; ++i)
            EXPECT_EQ(PixelAt(file, 54 + 3 * i), c.colours[(i + i / 16) % 8])
                << c.colorMap << " pixel " << i;
    }
}

TEST_F(HostColorBmp, DefaultGeometryGreyFile) {
    ScratchDir dir;
    Bytes image(73728);
    // The value moves on every 7 pixels, so neighbouring rows differ and a change in their order
    // would show.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i / 7);
    const std::string grey = dir.File("grey.bmp");
    // Feeds the grey writer's own file to the converter. That file has 0 in both size fields, so
    // the sizes checked below must have been computed.
    ASSERT_EQ(KRTImgData2BMP(image.data(), grey.c_str()), KRT_OK);
    const std::string colour = dir.File("colour.bmp");
    ASSERT_EQ(KRTColorBMP(colour.c_str(), grey.c_str(), 0), 0);
    const Bytes in = ReadAll(grey);
    const Bytes out = ReadAll(colour);
    // 256 * 3 = 768 bytes a row, times 288 rows = 221184, plus 54 header bytes. The output has no
    // colour table.
    ASSERT_EQ(out.size(), 221238u);
    EXPECT_EQ(Le32(out, 10), 54u);      // bfOffBits
    EXPECT_EQ(Le32(out, 2), 221238u);   // bfSize
    EXPECT_EQ(Le32(out, 34), 221184u);  // biSizeImage
    EXPECT_EQ(Le16(out, 28), 24u);      // biBitCount
    EXPECT_EQ(Le32(out, 46), 0u);       // biClrUsed
    EXPECT_EQ(Le32(out, 18), 256u);
    EXPECT_EQ(Le32(out, 22), 288u);
    // Rows in the same order, no pad bytes: pixel k of the file becomes colour k.
    for (std::size_t k = 0; k < 73728; ++k) {
        const std::uint8_t v = in[1078 + k];
        ASSERT_EQ(PixelAt(out, 54 + 3 * k), (Bgr{v, static_cast<std::uint8_t>(v - 1), 255})) << k;
    }
}

TEST_F(HostColorBmp, FiveByTwoPadding) {
    ScratchDir dir;
    const Bytes pixels{10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    const std::string input = dir.File("in.bmp");
    // The input pad bytes are 0xEE by default. The zero pad byte checked below shows that input
    // padding is skipped and not passed on.
    const Bytes in = EightBit(5, 2, pixels);
    ASSERT_EQ(in.size(), 1078u + 16u);  // each input row: 5 pixel bytes and 3 pad bytes
    WriteAll(input, in);
    const std::string output = dir.File("out.bmp");
    ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 2), 0);
    const Bytes out = ReadAll(output);
    // 5 * 3 = 15 bytes are padded to 16, so two rows and the headers make 32 + 54 = 86.
    ASSERT_EQ(out.size(), 86u);
    EXPECT_EQ(Le32(out, 34), 32u);
    EXPECT_EQ(Le32(out, 2), 86u);
    for (std::size_t row = 0; row < 2; ++row) {
        const std::size_t base = 54 + 16 * row;  // 15 pixel bytes and 1 zero byte
        for (std::size_t x = 0; x < 5; ++x) {
            const std::uint8_t v = pixels[row * 5 + x];
            EXPECT_EQ(PixelAt(out, base + 3 * x), (Bgr{v, 255, static_cast<std::uint8_t>(v - 1)}));
        }
        EXPECT_EQ(out[base + 15], 0);
    }
}

TEST_F(HostColorBmp, HeaderFieldsCopiedAndChanged) {
    ScratchDir dir;
    // Headers that carry unusual values in nearly every field, to tell the fields that are copied
    // from those that are set anew.
    Bytes in = EightBit(6, 3, Bytes(18, 9));
    PutLe16(in, 6, 0x1234);  // bfReserved1
    PutLe16(in, 8, 0x5678);  // bfReserved2
    PutLe32(in, 10, 54);     // bfOffBits: ignored, the pixels are taken from 1078
    PutLe16(in, 26, 3);      // biPlanes
    PutLe32(in, 38, 2835);   // biXPelsPerMeter
    PutLe32(in, 42, 2836);   // biYPelsPerMeter
    PutLe32(in, 46, 256);    // biClrUsed
    PutLe32(in, 50, 17);     // biClrImportant
    // This and the 777 below are deliberately wrong sizes. Output sizes of 60 and 114 show that
    // neither is used.
    PutLe32(in, 34, 999);    // biSizeImage
    PutLe32(in, 2, 777);     // bfSize
    const std::string input = dir.File("in.bmp");
    WriteAll(input, in);
    const std::string output = dir.File("out.bmp");
    ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 1), 0);
    const Bytes out = ReadAll(output);
    // Output stride ((24 * 6 + 31) & ~31) / 8 = 20: 18 pixel bytes and 2 zero bytes.
    ASSERT_EQ(out.size(), 54u + 60u);
    // The bytes 'B' = 0x42 and 'M' = 0x4D read as one little-endian number.
    EXPECT_EQ(Le16(out, 0), 0x4D42);
    EXPECT_EQ(Le32(out, 2), 114u);
    EXPECT_EQ(Le16(out, 6), 0x1234);
    EXPECT_EQ(Le16(out, 8), 0x5678);
    EXPECT_EQ(Le32(out, 10), 54u);
    EXPECT_EQ(Le32(out, 14), 40u);
    EXPECT_EQ(Le32(out, 18), 6u);
    EXPECT_EQ(Le32(out, 22), 3u);
    // The plane count is copied even though 3 is not what BMP prescribes, so it is not checked
    // either.
    EXPECT_EQ(Le16(out, 26), 3u);
    EXPECT_EQ(Le16(out, 28), 24u);
    EXPECT_EQ(Le32(out, 30), 0u);
    EXPECT_EQ(Le32(out, 34), 60u);
    EXPECT_EQ(Le32(out, 38), 2835u);
    EXPECT_EQ(Le32(out, 42), 2836u);
    // Reset from 256 to 0, since the output has no colour table, while the count of important
    // colours after it is still copied.
    EXPECT_EQ(Le32(out, 46), 0u);
    EXPECT_EQ(Le32(out, 50), 17u);
    // Table entry 9 starts at 54 + 4 * 9 = 90 with the byte 90 * 13 modulo 256 = 146, so a lookup
    // in the table would not give these colours.
    EXPECT_EQ(PixelAt(out, 54), (Bgr{255, 8, 9}));  // raw value 9, not the colour table's
    EXPECT_EQ(out[54 + 18], 0);
    EXPECT_EQ(out[54 + 19], 0);
}

TEST_F(HostColorBmp, ResultCodesOneToFiveLeaveNoOutput) {
    ScratchDir dir;
    const Bytes good = EightBit(4, 1, {1, 2, 3, 4});
    // Works on a copy, so each case differs from the good file only in what its lambda changes.
    auto variant = [&](auto change) {
        Bytes file = good;
        change(file);
        return file;
    };
    struct Case {
        const char *name;
        Bytes input;
        int result;
    };
    // The checks run in the order signature, bit count, compression, and the first failure decides
    // the result. Header bytes missing from a short file count as 0: 'B', 'M' alone passes the
    // signature check and then fails with a bit count of 0.
    const Case cases[] = {
        {"bytes 4D 42", variant([](Bytes &f) { f[0] = 'M', f[1] = 'B'; }), 2},
        {"empty file", {}, 2},
        {"'B' alone", {'B'}, 2},
        {"headers cut after BM: biBitCount 0", {'B', 'M'}, 3},
        {"4-bit", variant([](Bytes &f) { PutLe16(f, 28, 4); }), 3},
        {"32-bit", variant([](Bytes &f) { PutLe16(f, 28, 32); }), 3},
        {"1-bit", variant([](Bytes &f) { PutLe16(f, 28, 1); }), 3},
        {"16-bit", variant([](Bytes &f) { PutLe16(f, 28, 16); }), 3},
        {"8-bit RLE", variant([](Bytes &f) { PutLe32(f, 30, 1); }), 4},
        {"8-bit bitfields", variant([](Bytes &f) { PutLe32(f, 30, 3); }), 4},
        {"4-bit RLE is a bit count error", variant([](Bytes &f) {
             // Bit count and compression are both wrong. Result 3 and not 4 shows which one is
             // looked at first.
             PutLe16(f, 28, 4);
             PutLe32(f, 30, 2);
         }),
         3},
    };
    for (const Case &c : cases) {
        const std::string input = dir.File("in.bmp");
        WriteAll(input, c.input);
        const std::string output = dir.File("out.bmp");
        EXPECT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), c.result) << c.name;
        // The output path does not exist before the call, so this also catches an empty file left
        // behind by a refused input.
        EXPECT_FALSE(Exists(output)) << c.name;
    }
    // The input is valid from here on, so that a 5 can come only from the output path.
    const std::string input = dir.File("good.bmp");
    WriteAll(input, good);
    const std::string output = dir.File("out.bmp");
    EXPECT_EQ(KRTColorBMP(output.c_str(), dir.File("none.bmp").c_str(), 0), 1);
    EXPECT_FALSE(Exists(output));
    // A null input path gives the same result as a missing file.
    EXPECT_EQ(KRTColorBMP(output.c_str(), nullptr, 0), 1);
    EXPECT_FALSE(Exists(output));
    EXPECT_EQ(KRTColorBMP((dir.File("missing") + "/out.bmp").c_str(), input.c_str(), 0), 5);
    EXPECT_EQ(KRTColorBMP(nullptr, input.c_str(), 0), 5);
    // The input is checked before the output is created.
    EXPECT_EQ(
        KRTColorBMP((dir.File("missing") + "/out.bmp").c_str(), dir.File("none.bmp").c_str(), 0),
        1);
}

TEST_F(HostColorBmp, AFailedWriteIsResult5) {
    const std::string full = krt::host::test::FullDevice();
    if (full.empty()) GTEST_SKIP() << "no device whose writes fail";
    ScratchDir dir;
    const std::string small = dir.File("small.bmp");
    WriteAll(small, EightBit(4, 1, {1, 2, 3, 4}));  // 66 bytes out: fails only at the close
    EXPECT_EQ(KRTColorBMP(full.c_str(), small.c_str(), 0), 5);
    const std::string large = dir.File("large.bmp");
    // 512 rows of 768 bytes are 393216 bytes, far more than a default stdio buffer holds, so
    // writes fail before the close.
    WriteAll(large, EightBit(256, 512, Bytes(256 * 512, 3)));
    EXPECT_EQ(KRTColorBMP(full.c_str(), large.c_str(), 0), 5);
    // The copy path must report a failed write too. Only the signature and the bit count are set
    // here.
    Bytes colour(54 + 3 * 4, 0);  // a 24-bit input is copied
    colour[0] = 'B';
    colour[1] = 'M';
    PutLe16(colour, 28, 24);
    WriteAll(small, colour);
    EXPECT_EQ(KRTColorBMP(full.c_str(), small.c_str(), 0), 5);
}

TEST_F(HostColorBmp, NoRowsForAHeightOrWidthOfZeroOrLess) {
    ScratchDir dir;
    struct Case {
        int width, height;
        std::uint32_t sizeImage;  // stride x biHeight, in 32 bits; 0 for a width of 0 or less
    };
    // Width 5 has a stride of 16, so height -2 gives -32, stored as an unsigned 32-bit number. The
    // 256 wide case gives 768 * -288 = -221184. BMP uses a negative height for rows stored top
    // down, but this converter writes no rows for one.
    const Case cases[] = {
        {5, 0, 0},
        {5, -2, static_cast<std::uint32_t>(-32)},
        {256, -288, static_cast<std::uint32_t>(-221184)},
        {0, 2, 0},
        {-5, 2, 0},
        {INT_MIN, 2, 0},
        {0, 0, 0},
        {-1, -1, 0},
    };
    for (const Case &c : cases) {
        const std::string input = dir.File("in.bmp");
        // For these sizes EightBit returns the headers and colour table only, so the pixel bytes
        // have to be added by hand.
        Bytes in = EightBit(c.width, c.height, {});
        in.insert(in.end(), 64, 0x42);  // pixel bytes that must not be converted
        WriteAll(input, in);
        const std::string output = dir.File("out.bmp");
        ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), 0) << c.width << "x" << c.height;
        const Bytes out = ReadAll(output);
        ASSERT_EQ(out.size(), 54u) << c.width << "x" << c.height;
        EXPECT_EQ(Le32(out, 34), c.sizeImage) << c.width << "x" << c.height;
        // The sum wraps in 32 bits: for 5 x -2 it is -32 + 54 = 22, although the file has 54
        // bytes.
        EXPECT_EQ(Le32(out, 2), c.sizeImage + 54u) << c.width << "x" << c.height;
        EXPECT_EQ(Le32(out, 18), static_cast<std::uint32_t>(c.width));
        EXPECT_EQ(Le32(out, 22), static_cast<std::uint32_t>(c.height));
        EXPECT_EQ(Le16(out, 28), 24u);
    }
}

TEST_F(HostColorBmp, AnInputThatEndsEarly) {
    ScratchDir dir;
    const Bytes pixels{10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};
    const Bytes full = EightBit(5, 3, pixels);  // rows of 5 pixels and 3 pad bytes
    struct Case {
        const char *name;
        std::size_t inputBytes;
        std::vector<std::size_t> pixelsPerRow;
    };
    // Input rows take 8 bytes, so 1078 + 8 + 2 ends two pixels into the second row. A file may end
    // even inside the colour table without an error, since the headers before it are complete.
    const Case cases[] = {
        {"all rows", full.size(), {5, 5, 5}},
        {"second row ends after 2 pixels", 1078 + 8 + 2, {5, 2, 0}},
        {"pad bytes of the first row missing", 1078 + 5, {5, 0, 0}},
        {"no pixels", 1078, {0, 0, 0}},
        {"colour table cut", 600, {0, 0, 0}},
        {"headers only", 54, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        const std::string input = dir.File("in.bmp");
        WriteAll(input,
                 Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.inputBytes)));
        const std::string output = dir.File("out.bmp");
        ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), 0) << c.name;
        const Bytes out = ReadAll(output);
        EXPECT_EQ(Le32(out, 34), 48u) << c.name;  // the header still announces every row
        // The header is taken from the output itself, so the comparison below is about the pixel
        // rows only.
        Bytes expected(out.begin(), out.begin() + 54);
        // A short row is not filled up to the stride: it gets the colours present and its pad
        // byte. With 5, 2 and 0 pixels the rows are 16, 7 and 1 bytes, and the file has 54 + 24 =
        // 78 bytes.
        for (std::size_t row = 0; row < 3; ++row) {
            for (std::size_t x = 0; x < c.pixelsPerRow[row]; ++x) {
                const std::uint8_t v = pixels[row * 5 + x];
                expected.insert(expected.end(), {v, static_cast<std::uint8_t>(v - 1), 255});
            }
            expected.push_back(0);  // 3 * 5 = 15: one pad byte
        }
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST_F(HostColorBmp, AHugeAnnouncedHeightWithAShortInput) {
    ScratchDir dir;
    const std::string input = dir.File("in.bmp");
    WriteAll(input, EightBit(4, 1, {1, 2, 3, 4}));
    Bytes in = ReadAll(input);
    // Patching the header afterwards leaves the pixel data at one row. The output then grows with
    // the data present and not with the announced height.
    PutLe32(in, 22, 1000000);  // announced; only one row present
    WriteAll(input, in);
    const std::string output = dir.File("out.bmp");
    ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), 0);
    EXPECT_EQ(ReadAll(output).size(), 54u + 12u);  // rows of 12 bytes carry no pad bytes
    // The pad count follows from the announced width and not from the pixels found. Each missing
    // row still costs one byte, which is why the size below grows by a million.
    PutLe32(in, 18, 5);  // 5 wide: every later row is its one zero pad byte
    WriteAll(input, in);
    ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), 0);
    // Row 0 holds the 4 pixels present and its pad byte; the 999999 rows after it one pad byte.
    EXPECT_EQ(ReadAll(output).size(), 54u + 12u + 1000000u);
}

TEST_F(HostColorBmp, AnOutputBeyondTheSizeFieldsIsRefusedAndNothingWritten) {
    // 4 pixels a row, 12 output bytes a row: 357913936 rows make 54 + 4294967232 bytes, the
    // most that fits 32 bits; one more row does not. The short input costs no output beyond
    // its one row either way.
    struct Case {
        std::int32_t width;
        std::int32_t height;
        int result;
    };
    // 357913936 * 12 + 54 = 4294967286 is below 2^32, and another 12 bytes go past it. With a
    // height of 0 or less there are no rows, so the width alone is not refused however large it
    // is.
    const Case cases[] = {
        {4, 357913936, 0},
        {4, 357913937, -4},
        {0x7FFFFFFC, 1, -4},           // a single row of 6 GiB
        {0x7FFFFFFC, -1500000000, 0},  // no rows: the header alone
        {0x7FFFFFFC, INT_MIN, 0},
    };
    for (const Case &c : cases) {
        ScratchDir dir;
        const std::string input = dir.File("in.bmp");
        Bytes in = EightBit(4, 1, {1, 2, 3, 4});
        PutLe32(in, 18, static_cast<std::uint32_t>(c.width));
        PutLe32(in, 22, static_cast<std::uint32_t>(c.height));
        WriteAll(input, in);
        const std::string output = dir.File("out.bmp");
        // An existing output shows whether the size check comes before the file is opened for
        // writing, because opening it would already empty it.
        WriteAll(output, Bytes{'o', 'l', 'd'});
        ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 0), c.result) << c.height;
        const Bytes out = ReadAll(output);
        if (c.result != 0) {
            EXPECT_EQ(out, (Bytes{'o', 'l', 'd'})) << c.height;  // not even truncated
            continue;
        }
        ASSERT_GE(out.size(), 54u);
        // The 64-bit constant keeps 24 * width from overflowing, as 24 * 0x7FFFFFFC does not fit
        // 32 bits. For width 4, (96 + 31) & ~31 = 96 bits make 12 bytes.
        const std::uint64_t stride = c.width > 0 ? ((24ull * c.width + 31) & ~31ull) / 8 : 0;
        // The height goes through int64_t to keep its sign. The 64-bit product may wrap, but its
        // low 32 bits are still those of the signed product, and only these are stored.
        const auto sizeImage =
            static_cast<std::uint32_t>(stride * static_cast<std::uint64_t>(std::int64_t{c.height}));
        EXPECT_EQ(Le32(out, 34), sizeImage) << c.height;
        EXPECT_EQ(Le32(out, 2), sizeImage + 54u) << c.height;
    }
}

TEST_F(HostColorBmp, ATwentyFourBitInputIsCopied) {
    ScratchDir dir;
    Bytes colour(54, 0);
    colour[0] = 'B';
    colour[1] = 'M';
    PutLe32(colour, 2, 54 + 16);
    PutLe32(colour, 10, 54);
    PutLe32(colour, 14, 40);
    PutLe32(colour, 18, 2);
    PutLe32(colour, 22, 2);
    PutLe16(colour, 26, 1);
    PutLe16(colour, 28, 24);
    PutLe32(colour, 30, 7);  // compression is not examined for 24-bit inputs
    // Rows of 2 pixels take 6 bytes and 2 pad bytes. The pad bytes are not 0 here (90 and 105 in
    // the first row), so a converter that rewrote the rows would be noticed.
    for (int i = 0; i < 16; ++i) colour.push_back(static_cast<std::uint8_t>(i * 15));
    const std::string input = dir.File("in.bmp");
    WriteAll(input, colour);
    const std::string output = dir.File("out.bmp");
    // The colour map has no effect on a 24-bit input. Each pass replaces the output of the one
    // before.
    for (int map : {0, 1, 2}) {
        ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), map), 0);
        EXPECT_EQ(ReadAll(output), colour);
    }
}

TEST_F(HostColorBmp, WideRowsSpanSeveralChunks) {
    ScratchDir dir;
    // More pixels a row than one read takes (64 KiB) and more output than one block holds, so
    // that rows, pad bytes and blocks end at different places.
    const int width = 70001, height = 3;
    Bytes pixels(static_cast<std::size_t>(width * height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
    const std::string input = dir.File("in.bmp");
    WriteAll(input, EightBit(width, height, pixels));
    const std::string output = dir.File("out.bmp");
    ASSERT_EQ(KRTColorBMP(output.c_str(), input.c_str(), 1), 0);
    const Bytes out = ReadAll(output);
    const std::size_t stride = 210004;  // 210003 bytes and 1 zero byte
    ASSERT_EQ(out.size(), 54 + stride * 3);
    EXPECT_EQ(Le32(out, 34), stride * 3);
    for (std::size_t row = 0; row < 3; ++row) {
        for (std::size_t x = 0; x < static_cast<std::size_t>(width); ++x) {
            const std::uint8_t v = pixels[row * static_cast<std::size_t>(width) + x];
            ASSERT_EQ(PixelAt(out, 54 + row * stride + 3 * x),
                      (Bgr{255, static_cast<std::uint8_t>(v - 1), v}))
                << row << " " << x;
        }
        EXPECT_EQ(out[54 + row * stride + 210003], 0);
    }
}

}  // namespace
