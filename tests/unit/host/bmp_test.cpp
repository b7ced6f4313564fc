// SPDX-License-Identifier: MIT
// Grey-scale BMP files and the geometry accessors.
#include <gtest/gtest.h>

#include <climits>

#include "host_test_util.h"
#include "krt.h"

namespace {

using krt::host::test::Bytes;
using krt::host::test::Exists;
using krt::host::test::Le16;
using krt::host::test::Le32;
using krt::host::test::ReadAll;
using krt::host::test::ScratchDir;
using krt::host::test::WriteAll;

// Exercises the process-wide image width and height, and the grey-scale BMP writer and reader that
// depend on them. Neither KRTImgData2BMP nor KRTGetImgDataFromBMP is told a size: both go by what
// KRTSetIMGLen stored last, so a test sets the geometry first and sizes its buffers to match. The
// usual path is an image from RowNumbered, the writer, a byte check of the file and then the
// reader. No test body puts the geometry back, although several count on starting at 256 x 288, so
// they depend on their ProcessValuesTest fixture for that.
class HostGeometry : public krt::host::test::ProcessValuesTest {};
class HostGreyBmp : public krt::host::test::ProcessValuesTest {};

TEST_F(HostGeometry, DefaultsAndStoredValues) {
    int width = -1, height = -1;
    EXPECT_EQ(KRTGetIMGLen(&width, &height), 0);
    EXPECT_EQ(width, 256);
    EXPECT_EQ(height, 288);
    // Zero, negative and extreme values are stored as they come. A bad geometry is refused only
    // when a BMP function uses it, which UnusableGeometryTouchesNeitherFileNorBuffer checks.
    const int pairs[][2] = {{192, 192}, {100, 50}, {0, 0}, {-5, 7}, {INT_MIN, INT_MAX}};
    for (const auto &pair : pairs) {
        EXPECT_EQ(KRTSetIMGLen(pair[0], pair[1]), 0);  // any values, unchecked
        EXPECT_EQ(KRTGetIMGLen(&width, &height), 0);
        EXPECT_EQ(width, pair[0]);
        EXPECT_EQ(height, pair[1]);
        // Reading the fields directly shows that the accessors work on the same state as
        // krt::Process() and keep no copy of their own.
        EXPECT_EQ(krt::Process().imageWidth, pair[0]);
        EXPECT_EQ(krt::Process().imageHeight, pair[1]);
    }
    KRTSetIMGLen(3, 4);
    // Back to -1, so that a 3 or 4 found below must come from the getter. The two values differ,
    // so a swap of width and height would show as well.
    width = height = -1;
    EXPECT_EQ(KRTGetIMGLen(nullptr, &height), 0);
    EXPECT_EQ(height, 4);
    EXPECT_EQ(KRTGetIMGLen(&width, nullptr), 0);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(KRTGetIMGLen(nullptr, nullptr), 0);
}

// An image whose row i is filled with i modulo 256.
Bytes RowNumbered(int width, int height) {
    // Both factors are widened before the multiplication, so the product is not formed in int.
    // Height and width must not be negative here, as the cast would turn them into huge sizes.
    Bytes image(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int i = 0; i < height; ++i)
        for (int x = 0; x < width; ++x)
            image[static_cast<std::size_t>(i) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)] = static_cast<std::uint8_t>(i);
    return image;
}

TEST_F(HostGreyBmp, HeaderBytesOfTheDefaultGeometry) {
    ScratchDir dir;
    const std::string path = dir.File("grey.bmp");
    const Bytes image = RowNumbered(256, 288);
    ASSERT_EQ(KRTImgData2BMP(image.data(), path.c_str()), KRT_OK);
    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 74806u);
    struct Field {
        std::size_t offset;
        Bytes bytes;
    };
    const Field fields[] = {
        {0, {'B', 'M'}},
        {2, {0x36, 0x24, 0x01, 0}},  // bfSize 74806, the file's length
        {6, {0, 0, 0, 0}},
        {10, {0x36, 0x04, 0, 0}},
        {14, {40, 0, 0, 0}},
        {18, {0x00, 0x01, 0, 0}},
        {22, {0x20, 0x01, 0, 0}},
        {26, {1, 0}},
        {28, {8, 0}},
        {30, {0, 0, 0, 0}},
        {34, {0, 0, 0, 0}},
        {38, {0, 0, 0, 0}},
        {42, {0, 0, 0, 0}},
        {46, {0, 0, 0, 0}},
        {50, {0, 0, 0, 0}},
        {54, {0, 0, 0, 0}},
        {1074, {0xFF, 0xFF, 0xFF, 0x00}},
    };
    for (const Field &f : fields)
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(f.offset),
                        file.begin() + static_cast<std::ptrdiff_t>(f.offset + f.bytes.size())),
                  f.bytes)
            << "offset " << f.offset;
    for (std::size_t i = 0; i < 256; ++i) {
        const std::size_t at = 54 + 4 * i;
        EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + 4)),
                  (Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i),
                         static_cast<std::uint8_t>(i), 0}))
            << "colour " << i;
    }
}

TEST_F(HostGreyBmp, RowsAreStoredBottomUpAndReadBackInFileOrder) {
    ScratchDir dir;
    const std::string path = dir.File("rows.bmp");
    const Bytes image = RowNumbered(256, 288);
    ASSERT_EQ(KRTImgData2BMP(image.data(), path.c_str()), KRT_OK);
    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 74806u);
    // The last row (287, value 31) comes first in the file, row 0 last.
    for (int k = 0; k < 288; ++k)
        for (int x = 0; x < 256; ++x)
            ASSERT_EQ(file[1078 + static_cast<std::size_t>(k * 256 + x)],
                      static_cast<std::uint8_t>(287 - k))
                << k << " " << x;
    // 287 modulo 256 is 31. The literal backs up the loop above, whose expected value is computed
    // with the same cast.
    EXPECT_EQ(file[1078], 31);
    // The last 256 bytes, from 74806 - 256 = 74550, are image row 0, whose value is 0.
    for (std::size_t at = 74550; at <= 74805; ++at) EXPECT_EQ(file[at], 0) << at;

    Bytes back(73728, 0xEE);
    int size = -1;
    // The first argument makes no difference to the result: 12345 succeeds here just as 0 does in
    // the other tests.
    EXPECT_EQ(KRTGetImgDataFromBMP(12345, path.c_str(), back.data(), &size), KRT_OK);
    EXPECT_EQ(size, 73728);
    for (int i = 0; i < 288; ++i)
        EXPECT_EQ(back[static_cast<std::size_t>(i) * 256], static_cast<std::uint8_t>(287 - i));
    // The reader hands over the pixel block as it lies in the file and does not turn the rows
    // round. An image written and read back is therefore upside down, and a caller that needs the
    // first row on top has to flip it.
    EXPECT_EQ(back, Bytes(file.begin() + 1078, file.end()));
}

TEST_F(HostGreyBmp, ReadingShortLongAndMissingFiles) {
    ScratchDir dir;
    Bytes large(100000);
    // The contents do not start with 'B', 'M', yet the read below succeeds: the reader goes by the
    // length of the file and the stored geometry, not by the header.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 37);
    WriteAll(dir.File("large"), large);
    // One byte less than the 74806 that the default geometry needs, so exactly the last pixel is
    // missing.
    WriteAll(dir.File("short"), Bytes(large.begin(), large.begin() + 74805));
    WriteAll(dir.File("header-only"), Bytes(1078, 0x11));
    struct Case {
        const char *name;
        std::string path;
        int result;
    };
    const Case cases[] = {
        {"100000 bytes", dir.File("large"), KRT_OK},
        {"74805 bytes", dir.File("short"), KRT_ERR_FILE_SIZE},
        {"1078 bytes", dir.File("header-only"), KRT_ERR_FILE_SIZE},
        {"missing", dir.File("none"), KRT_ERR_FILE_CREATE},  // -6, not -7
    };
    for (const Case &c : cases) {
        // The 0xEE filling marks bytes that the reader did not write.
        Bytes image(73728, 0xEE);
        int size = -1;
        EXPECT_EQ(KRTGetImgDataFromBMP(0, c.path.c_str(), image.data(), &size), c.result) << c.name;
        if (c.result == KRT_OK) {
            EXPECT_EQ(size, 73728);
            // Bytes past 1078 + 73728 = 74806 are ignored, so a file that is too long is no error.
            EXPECT_EQ(image, Bytes(large.begin() + 1078, large.begin() + 74806));
        } else {
            EXPECT_EQ(size, -1) << c.name << ": imageSize is not written";
        }
        if (c.result == KRT_ERR_FILE_SIZE && c.path == dir.File("short")) {
            // The bytes that were read are delivered.
            EXPECT_EQ(Bytes(image.begin(), image.begin() + 73727),
                      Bytes(large.begin() + 1078, large.begin() + 74805));
            // Only 74805 - 1078 = 73727 pixels were there, and the place of the last one keeps its
            // filling. A caller that gets KRT_ERR_FILE_SIZE must expect a partly overwritten
            // buffer.
            EXPECT_EQ(image[73727], 0xEE);
        }
    }
}

// Earlier versions, and other writers of the same layout, leave bfSize 0; a reader of this
// library must take their files exactly as the ones it writes now, and a conversion of either
// gives the same bytes.
TEST_F(HostGreyBmp, FilesWithBfSizeZeroReadAndConvertAsBefore) {
    ScratchDir dir;
    const std::string now = dir.File("now.bmp");
    const Bytes image = RowNumbered(256, 288);
    ASSERT_EQ(KRTImgData2BMP(image.data(), now.c_str()), KRT_OK);
    Bytes old = ReadAll(now);
    old[2] = old[3] = old[4] = old[5] = 0;
    const std::string before = dir.File("before.bmp");
    WriteAll(before, old);
    Bytes fromNow(73728), fromBefore(73728, 0xEE);
    EXPECT_EQ(KRTGetImgDataFromBMP(0, now.c_str(), fromNow.data(), nullptr), KRT_OK);
    EXPECT_EQ(KRTGetImgDataFromBMP(0, before.c_str(), fromBefore.data(), nullptr), KRT_OK);
    EXPECT_EQ(fromBefore, fromNow);
    for (int map : {0, 1, 2}) {
        const std::string a = dir.File("a.bmp"), b = dir.File("b.bmp");
        ASSERT_EQ(KRTColorBMP(a.c_str(), now.c_str(), map), 0);
        ASSERT_EQ(KRTColorBMP(b.c_str(), before.c_str(), map), 0);
        EXPECT_EQ(ReadAll(a), ReadAll(b)) << map;
    }
}

TEST_F(HostGreyBmp, Geometry100By50) {
    ScratchDir dir;
    KRTSetIMGLen(100, 50);
    const std::string path = dir.File("small.bmp");
    const Bytes image = RowNumbered(100, 50);
    ASSERT_EQ(KRTImgData2BMP(image.data(), path.c_str()), KRT_OK);
    const Bytes file = ReadAll(path);
    ASSERT_EQ(file.size(), 6078u);
    EXPECT_EQ(Le32(file, 2), 6078u);  // bfSize: the length of the file
    EXPECT_EQ(Le32(file, 18), 100u);
    EXPECT_EQ(Le32(file, 22), 50u);
    for (int k = 0; k < 50; ++k)  // unpadded rows of 100 bytes
        EXPECT_EQ(file[1078 + static_cast<std::size_t>(k) * 100 + 99], 49 - k);
    Bytes back(5000, 0xEE);
    int size = -1;
    EXPECT_EQ(KRTGetImgDataFromBMP(0, path.c_str(), back.data(), &size), KRT_OK);
    EXPECT_EQ(size, 5000);
    EXPECT_EQ(back, Bytes(file.begin() + 1078, file.end()));
}

TEST_F(HostGreyBmp, CreateFailuresAndNullPointers) {
    ScratchDir dir;
    const Bytes image(73728, 7);
    // The parent directory does not exist, so the file cannot be created.
    const std::string missing = dir.File("missing") + "/x.bmp";
    EXPECT_EQ(KRTImgData2BMP(image.data(), missing.c_str()), KRT_ERR_FILE_CREATE);
    EXPECT_EQ(KRTImgData2BMP(image.data(), nullptr), KRT_ERR_FILE_CREATE);
    const std::string path = dir.File("null.bmp");
    // A null image is an error only when there are pixels to take from it. EmptyGeometry passes
    // null too and succeeds.
    EXPECT_EQ(KRTImgData2BMP(nullptr, path.c_str()), KRT_ERR_FILE_SIZE);
    EXPECT_FALSE(Exists(path));

    // A valid file has to exist from here on, so that the failures below come from the null
    // arguments alone.
    ASSERT_EQ(KRTImgData2BMP(image.data(), path.c_str()), KRT_OK);
    Bytes back(73728);
    int size = -1;
    EXPECT_EQ(KRTGetImgDataFromBMP(0, nullptr, back.data(), &size), KRT_ERR_FILE_CREATE);
    EXPECT_EQ(KRTGetImgDataFromBMP(0, path.c_str(), nullptr, &size), KRT_ERR_FILE_SIZE);
    EXPECT_EQ(size, -1);
    // The size pointer is optional, while the path and, for a geometry with pixels, the buffer are
    // not.
    EXPECT_EQ(KRTGetImgDataFromBMP(0, path.c_str(), back.data(), nullptr), KRT_OK);
    // Each pixel is 7, so the reversed row order does not matter and the image can be compared
    // directly.
    EXPECT_EQ(back, image);
}

TEST_F(HostGreyBmp, AFailedWriteIsNotASuccess) {
    const std::string full = krt::host::test::FullDevice();
    if (full.empty()) GTEST_SKIP() << "no device whose writes fail";
    const Bytes image(73728, 7);
    // Creating the file works on this device, so the failure is reported as KRT_ERR_FILE_SIZE and
    // not as KRT_ERR_FILE_CREATE.
    EXPECT_EQ(KRTImgData2BMP(image.data(), full.c_str()), KRT_ERR_FILE_SIZE);
    KRTSetIMGLen(0, 0);  // the header alone, held in the stdio buffer until the close
    EXPECT_EQ(KRTImgData2BMP(image.data(), full.c_str()), KRT_ERR_FILE_SIZE);
}

TEST_F(HostGreyBmp, EmptyGeometry) {
    ScratchDir dir;
    // One dimension of 0 is enough to make the pixel count 0. The other one still has to reach the
    // header unchanged.
    for (const auto &[w, h] : {std::pair{0, 0}, std::pair{0, 288}, std::pair{256, 0}}) {
        KRTSetIMGLen(w, h);
        const std::string path = dir.File("empty.bmp");
        EXPECT_EQ(KRTImgData2BMP(nullptr, path.c_str()), KRT_OK);  // no pixels to read
        const Bytes file = ReadAll(path);
        ASSERT_EQ(file.size(), 1078u);
        EXPECT_EQ(Le32(file, 18), static_cast<std::uint32_t>(w));
        EXPECT_EQ(Le32(file, 22), static_cast<std::uint32_t>(h));
        int size = -1;
        EXPECT_EQ(KRTGetImgDataFromBMP(0, path.c_str(), nullptr, &size), KRT_OK);
        EXPECT_EQ(size, 0);
        // One byte less than the header and colour table. Even with no pixels wanted, a file must
        // hold the full 1078 bytes.
        WriteAll(path, Bytes(1077, 0));
        size = -1;
        EXPECT_EQ(KRTGetImgDataFromBMP(0, path.c_str(), nullptr, &size), KRT_ERR_FILE_SIZE);
        EXPECT_EQ(size, -1);
    }
}

TEST_F(HostGreyBmp, UnusableGeometryTouchesNeitherFileNorBuffer) {
    ScratchDir dir;
    // A file long enough for any product that wrapped to something small.
    const std::string input = dir.File("input.bmp");
    WriteAll(input, Bytes(200000, 0x33));
    // Each pair fails for its own reason. -256 * -288 is a plausible 73728, so the signs must be
    // checked before the product. 65536 * 65536 wraps to 0 in 32 bits, and 46341 * 46341 =
    // 2147488281 just exceeds INT_MAX. The last three products fit an int, but adding the 1078
    // header bytes does not: INT_MAX - 1077 + 1078 is INT_MAX + 1.
    const int geometries[][2] = {
        {-1, 288},      {256, -1},      {-256, -288},        {INT_MIN, 1},        {INT_MAX, 2},
        {65536, 65536}, {46341, 46341}, {INT_MAX - 1077, 1}, {1, INT_MAX - 1077}, {2, INT_MAX / 2},
    };
    for (const auto &g : geometries) {
        KRTSetIMGLen(g[0], g[1]);
        // Far smaller than any of these geometries asks for, so the functions must refuse before
        // they touch the pixels.
        Bytes image(16, 0xEE);
        const std::string output = dir.File("out.bmp");
        EXPECT_EQ(KRTImgData2BMP(image.data(), output.c_str()), KRT_ERR_FILE_SIZE)
            << g[0] << " x " << g[1];
        EXPECT_FALSE(Exists(output));
        int size = -1;
        EXPECT_EQ(KRTGetImgDataFromBMP(0, input.c_str(), image.data(), &size), KRT_ERR_FILE_SIZE)
            << g[0] << " x " << g[1];
        EXPECT_EQ(size, -1);
        EXPECT_EQ(image, Bytes(16, 0xEE));
    }
}

}  // namespace
