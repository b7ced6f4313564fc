// SPDX-License-Identifier: MIT
// KRTWriteFile and KRTReadFile.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <vector>

#include "host_test_util.h"
#include "krt.h"

namespace {

using krt::host::test::Bytes;
using krt::host::test::Exists;
using krt::host::test::ReadAll;
using krt::host::test::ScratchDir;
using krt::host::test::WriteAll;

// Each row checks two things: the returned code and what is then on disk. The rows with length 0
// show that an empty file is still created, whether or not the data pointer is null, while a null
// pointer with length 5 is refused and leaves no file.
TEST(HostWriteFile, Table) {
    ScratchDir dir;
    const Bytes data{0x00, 0x0D, 0x0A, 0x1A, 0xFF};  // CR LF and ^Z stay as they are
    struct Case {
        const char *name;
        int length;
        bool nullData;
        bool nullPath;
        std::string path;
        int result;
        bool created;
        Bytes contents;
    };
    // Only the parent directory is absent, so this row fails because KRTWriteFile does not create
    // directories.
    const std::string missingDir = dir.File("missing") + "/x.bin";
    const Case cases[] = {
        {"five bytes", 5, false, false, dir.File("a.bin"), KRT_OK, true, data},
        {"first two", 2, false, false, dir.File("b.bin"), KRT_OK, true, {0x00, 0x0D}},
        {"length 0: empty file", 0, false, false, dir.File("c.bin"), KRT_OK, true, {}},
        {"length 0, null data", 0, true, false, dir.File("d.bin"), KRT_OK, true, {}},
        {"missing directory", 5, false, false, missingDir, KRT_ERR_FILE_CREATE, false, {}},
        {"null path", 5, false, true, "", KRT_ERR_FILE_CREATE, false, {}},
        {"negative length", -1, false, false, dir.File("e.bin"), KRT_ERR_FILE_SIZE, false, {}},
        {"INT_MIN", INT_MIN, false, false, dir.File("f.bin"), KRT_ERR_FILE_SIZE, false, {}},
        {"null data", 5, true, false, dir.File("g.bin"), KRT_ERR_FILE_SIZE, false, {}},
    };
    for (const Case &c : cases) {
        // Non-null rows must keep length at or below 5, the size of data, or the call would be
        // asked to read past the vector.
        EXPECT_EQ(KRTWriteFile(c.nullData ? nullptr : data.data(), c.length,
                               c.nullPath ? nullptr : c.path.c_str()),
                  c.result)
            << c.name;
        if (c.nullPath) continue;
        EXPECT_EQ(Exists(c.path), c.created) << c.name;
        // ReadAll gives an empty vector for a file that is not there, so comparing contents would
        // prove nothing for a refused write; Exists has to decide that.
        if (c.created) {
            EXPECT_EQ(ReadAll(c.path), c.contents) << c.name;
        }
    }
}

TEST(HostWriteFile, TruncatesAndRefusalsLeaveAFileAlone) {
    ScratchDir dir;
    const std::string path = dir.File("t.bin");
    // The old content must be longer than the 3 bytes written below: without truncation, bytes 3
    // to 99 would still be 0x55.
    WriteAll(path, Bytes(100, 0x55));
    // The size must be refused before the file is opened for writing, since opening would already
    // empty it.
    EXPECT_EQ(KRTWriteFile(nullptr, -5, path.c_str()), KRT_ERR_FILE_SIZE);
    EXPECT_EQ(ReadAll(path), Bytes(100, 0x55));
    const unsigned char three[3] = {1, 2, 3};
    EXPECT_EQ(KRTWriteFile(three, 3, path.c_str()), KRT_OK);
    // The parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(ReadAll(path), (Bytes{1, 2, 3}));
}

TEST(HostWriteFile, AFullDiskGivesMinus8) {
    const std::string full = krt::host::test::FullDevice();
    if (full.empty()) GTEST_SKIP() << "no device whose writes fail";
    // Far more than a usual stdio buffer holds, so the failure shows during the write itself and
    // not only at the close.
    const Bytes data(100000, 0x42);
    EXPECT_EQ(KRTWriteFile(data.data(), static_cast<int>(data.size()), full.c_str()),
              KRT_ERR_FILE_SIZE);
    // A small write stays in the stdio buffer; the failed close must be noticed too.
    EXPECT_EQ(KRTWriteFile(data.data(), 1, full.c_str()), KRT_ERR_FILE_SIZE);
}

TEST(HostReadFile, Table) {
    ScratchDir dir;
    // The values run from 0x90 to 0x98 and from 0x20 to 0x33, so none equals the 0xEE filler used
    // to detect stray writes.
    Bytes nine(9), twenty(20);
    for (std::size_t i = 0; i < 20; ++i) {
        if (i < 9) nine[i] = static_cast<std::uint8_t>(0x90 + i);
        twenty[i] = static_cast<std::uint8_t>(0x20 + i);
    }
    WriteAll(dir.File("nine"), nine);
    WriteAll(dir.File("twenty"), twenty);
    WriteAll(dir.File("empty"), {});
    struct Case {
        const char *name;
        std::string path;
        int length;
        bool nullData;
        int result;
        // A short file still delivers what it has: asking for 10 of 9 bytes gives an error, yet
        // all 9 are in the buffer.
        Bytes read;  // the start of the buffer afterwards
    };
    // Opening counts even when nothing is to be read: length 0 on a missing file is an open error,
    // but length 0 with null data on an existing file succeeds.
    const Case cases[] = {
        {"10 from 9 bytes", dir.File("nine"), 10, false, KRT_ERR_FILE_SIZE, nine},
        {"10 from 20 bytes", dir.File("twenty"), 10, false, KRT_OK,
         Bytes(twenty.begin(), twenty.begin() + 10)},
        {"20 from 20 bytes", dir.File("twenty"), 20, false, KRT_OK, twenty},
        {"0 from an empty file", dir.File("empty"), 0, false, KRT_OK, {}},
        {"1 from an empty file", dir.File("empty"), 1, false, KRT_ERR_FILE_SIZE, {}},
        {"missing file", dir.File("none"), 10, false, KRT_ERR_FILE_OPEN, {}},
        {"missing file, length 0", dir.File("none"), 0, false, KRT_ERR_FILE_OPEN, {}},
        {"negative length", dir.File("twenty"), -1, false, KRT_ERR_FILE_SIZE, {}},
        {"INT_MIN", dir.File("twenty"), INT_MIN, false, KRT_ERR_FILE_SIZE, {}},
        {"null data", dir.File("twenty"), 10, true, KRT_ERR_FILE_SIZE, {}},
        {"null data, length 0", dir.File("twenty"), 0, true, KRT_OK, {}},
    };
    for (const Case &c : cases) {
        // Refilled for each case; the longest read is 20 bytes, so at least 12 filler bytes remain
        // to be checked.
        Bytes buffer(32, 0xEE);
        EXPECT_EQ(KRTReadFile(c.nullData ? nullptr : buffer.data(), c.length, c.path.c_str()),
                  c.result)
            << c.name;
        EXPECT_EQ(
            Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.read.size())),
            c.read)
            << c.name;
        // Nothing beyond the bytes read (and nothing for a refusal) is written.
        for (std::size_t i = c.read.size(); i < buffer.size(); ++i)
            EXPECT_EQ(buffer[i], 0xEE) << c.name << " at " << i;
    }
    // A null path needs its own call because c_str() in the table is never null.
    unsigned char byte = 0;
    EXPECT_EQ(KRTReadFile(&byte, 1, nullptr), KRT_ERR_FILE_OPEN);
}

TEST(HostFiles, RoundTripOfALargeBuffer) {
    ScratchDir dir;
    // The 7 extra bytes make the size, 3145735, no multiple of a power-of-two block, so a partial
    // last block is covered.
    Bytes data(3 * 1024 * 1024 + 7);
    // 131 is odd, so the low byte takes all 256 values before repeating: 0, 131, 6 and so on.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131);
    const std::string path = dir.File("large.bin");
    ASSERT_EQ(KRTWriteFile(data.data(), static_cast<int>(data.size()), path.c_str()), KRT_OK);
    Bytes back(data.size());
    EXPECT_EQ(KRTReadFile(back.data(), static_cast<int>(back.size()), path.c_str()), KRT_OK);
    EXPECT_EQ(back, data);
}

}  // namespace

namespace {

// A directory named as the file to read: each reader gives its result for an input that
// cannot be opened, not the one for a file that is too short.
TEST(HostInputPaths, ADirectoryCannotBeOpened) {
    ScratchDir dir;
    const std::string directory = dir.File("sub");
    ASSERT_TRUE(std::filesystem::create_directory(directory));
    unsigned char byte = 0;
    EXPECT_EQ(KRTReadFile(&byte, 1, directory.c_str()), KRT_ERR_FILE_OPEN);
    // On Linux, fopen can open a directory for reading and only the read fails. With length 0 no
    // read would reveal that, so this call needs the directory to be detected separately.
    EXPECT_EQ(KRTReadFile(&byte, 0, directory.c_str()), KRT_ERR_FILE_OPEN);
    std::vector<unsigned char> image(256 * 288);
    int size = 0;
    // This reader reports an input it cannot open with the create code, unlike KRTReadFile above.
    EXPECT_EQ(KRTGetImgDataFromBMP(0, directory.c_str(), image.data(), &size), KRT_ERR_FILE_CREATE);
    const std::string output = dir.File("out.bmp");
    EXPECT_EQ(KRTColorBMP(output.c_str(), directory.c_str(), 0), 1);
    // A failed input must leave no output file behind, not even an empty one.
    EXPECT_FALSE(Exists(output));
}

}  // namespace
