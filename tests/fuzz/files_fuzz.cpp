// SPDX-License-Identifier: MIT
// Fuzzes the functions that take files: KRTReadFile and KRTDownCharFromFile read a file the
// input provides (of any size, against any requested length and template length), and
// KRTImgData2BMP writes the input's pixels at a geometry the input picks, which
// KRTGetImgDataFromBMP reads back. Results must be those krt.h promises: the bytes a reader
// delivers are the file's, a short file is -8 with nothing sent, a written BMP is exactly
// 1078 + width x height bytes holding the pixels bottom-up, and no buffer is written past its size.
//
//   input: width, height, two bytes of read length, template-length pick, ack code, then the
//          file's contents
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

#include "fake_module.h"
#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "protocol/device_handle.h"

using namespace krt;

namespace {

fuzz::Goal readWhole("KRTReadFile read the bytes asked for (0)");
fuzz::Goal readShort("KRTReadFile of a shorter file (-8)");
fuzz::Goal bmpRoundTrip("a written BMP read back to the same pixels");
fuzz::Goal bmpRefused("a geometry KRTImgData2BMP refuses (-8, no file)");
fuzz::Goal downloaded("a template file downloaded after an acknowledgement of 0");
fuzz::Goal downloadShort("a template file shorter than the template length (-8)");

// The process id in the name keeps fuzzers running side by side from overwriting each other's
// files. The name does not depend on the input, so every input of one process reuses the same
// paths.
std::string TempPath(const char *what) {
    return (std::filesystem::temp_directory_path() /
            ("krt-fuzz-files-" + std::to_string(KRT_PROCESS_ID()) + "-" + what))
        .string();
}

// An empty input still creates an empty file and counts as success, since fwrite then returns the
// 0 it was asked for.
bool WriteWhole(const std::string &path, const std::uint8_t *data, std::size_t size) {
    std::FILE *file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(data, 1, size, file) == size;
    // fclose comes first in the condition so that the file is closed even after a short write, and
    // its result counts because buffered bytes may only fail to reach the disk here.
    return std::fclose(file) == 0 && ok;
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers notice a
// missing file by the size they expect.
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

// Reads a little-endian field, so 36 04 00 00 gives 0x436 = 1078. The top byte is widened before
// its shift because a value of 0x80 or more would not fit an int. The caller must have checked
// that four bytes exist at the offset.
std::uint32_t U32At(const std::vector<std::uint8_t> &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// The buffer holds exactly the requested length, or nothing for a negative one, so that any stray
// write lands in the guard. With 10 bytes asked of a 4-byte file, the 4 available bytes must still
// be delivered although the result is -8.
void ReadFile(const std::string &path, const std::uint8_t *content, std::size_t size, int length) {
    fuzz::GuardedBuffer buffer(length > 0 ? static_cast<std::size_t>(length) : 0, 0x5A);
    const int result = KRTReadFile(buffer.data(), length, path.c_str());
    buffer.CheckGuard();
    const std::size_t asked = buffer.size();
    if (length < 0) {
        if (result != -8) __builtin_trap();
        return;
    }
    const std::size_t got = asked < size ? asked : size;
    if (got > 0 && std::memcmp(buffer.data(), content, got) != 0) __builtin_trap();
    if (asked <= size) {
        if (result != 0) __builtin_trap();
        // A request for 0 bytes succeeds too but proves no reading, so it does not count.
        readWhole.Reached(asked > 0);
    } else {
        if (result != -8) __builtin_trap();
        readShort.Reached();
    }
}

void Bitmap(const std::string &path, const std::uint8_t *content, std::size_t size, std::uint8_t w,
            std::uint8_t h) {
    // Small sides, odd ones among them, and geometries without pixels or beyond the limits:
    // a side of 0 (an empty image), a negative side, 65536 x 65536.
    int width = 1 + w % 40;
    int height = 1 + h % 40;
    // The six values 250 to 255 fall twice on each special case: 252 and 255 give width 0, 250 and
    // 253 a negative height, 251 and 254 the huge square.
    if (w >= 250) {
        switch (w % 3) {
            case 0:
                width = 0;
                break;
            case 1:
                height = -1 - h % 3;
                break;
            default:
                width = height = 0x10000;
                break;
        }
        KRTSetIMGLen(width, height);
        // The previous input's file has to go first, or the existence check below would find it
        // and blame this call.
        std::remove(path.c_str());
        // One byte is enough because none of these geometries may lead to a pixel being read.
        const std::vector<std::uint8_t> none(1, 0);
        const int result = KRTImgData2BMP(none.data(), path.c_str());
        if (width == 0) {
            if (result != 0 || ReadWhole(path).size() != 1078) __builtin_trap();
        } else {
            if (result != -8 || std::filesystem::exists(path)) __builtin_trap();
            bmpRefused.Reached();
        }
        KRTSetIMGLen(256, 288);
        return;
    }
    KRTSetIMGLen(width, height);
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    std::vector<std::uint8_t> image(pixels);
    for (std::size_t i = 0; i < pixels; ++i)
        image[i] = size > 0 ? content[i % size] : static_cast<std::uint8_t>(i);
    if (KRTImgData2BMP(image.data(), path.c_str()) != 0) __builtin_trap();
    // Bottom-up rows: the image's last row first in the file.
    std::vector<std::uint8_t> upsideDown(pixels);
    const auto rowBytes = static_cast<std::size_t>(width);
    // With a height of 3, file row 0 takes image row 2, row 1 stays, and row 2 takes image row 0.
    for (std::size_t row = 0; row < static_cast<std::size_t>(height); ++row)
        std::memcpy(upsideDown.data() + row * rowBytes,
                    image.data() + (static_cast<std::size_t>(height) - 1 - row) * rowBytes,
                    rowBytes);
    const std::vector<std::uint8_t> file = ReadWhole(path);
    // The size test must stay first: it guards the fixed offsets read after it. Those are the BMP
    // header's pixel offset (10), width (18), height (22) and bits per pixel (28).
    if (file.size() != 1078 + pixels || file[0] != 'B' || file[1] != 'M' ||
        U32At(file, 10) != 1078 || U32At(file, 18) != static_cast<std::uint32_t>(width) ||
        U32At(file, 22) != static_cast<std::uint32_t>(height) || file[28] != 8 ||
        std::memcmp(file.data() + 1078, upsideDown.data(), pixels) != 0)
        __builtin_trap();
    // Read back in file order.
    fuzz::GuardedBuffer back(pixels);
    // Starting from -1 exposes a call that reports success without setting the size.
    int imageSize = -1;
    if (KRTGetImgDataFromBMP(0, path.c_str(), back.data(), &imageSize) != 0 ||
        imageSize != static_cast<int>(pixels) ||
        std::memcmp(back.data(), upsideDown.data(), pixels) != 0)
        __builtin_trap();
    back.CheckGuard();
    bmpRoundTrip.Reached();
    // The geometry is library-wide state that the read-back above still depends on, so it is reset
    // only now.
    KRTSetIMGLen(256, 288);
}

void DownloadFromFile(const std::string &path, const std::uint8_t *content, std::size_t size,
                      std::uint8_t pick, std::uint8_t code) {
    // The remainder of pick chooses the length and its top two bits the packet size: 200 gives
    // index 0, hence 512 bytes, and 32 << 3 = 256 byte packets.
    static const int kLengths[] = {512, 1, 0, -1, 100, 2047, 2048, 2049, 5000, 3};
    const int templateLength = kLengths[pick % (sizeof kLengths / sizeof kLengths[0])];
    KRTSetCharLen(templateLength);
    fuzz::QuietFake fake;
    fake.portTimeouts = {0, 100, 0, 0, 100};
    // Declared after the fake so that it is destroyed first and can still detach its write hook.
    fuzz::ReplyAfterFrames module(fake);
    // The only reply queued, released once the command frame is complete; the data packets get no
    // answer.
    module.Queue(test::AckFrame(code));
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_COM, 32 << (pick >> 6));
    if (handle == nullptr) return;
    handle->hDevice = reinterpret_cast<platform::OsHandle>(0x100);
    const int result = KRTDownCharFromFile(handle, 0xFFFFFFFF, 1, path.c_str());
    protocol::CloseDevice(handle);
    KRTSetCharLen(512);
    // This comes before the file size check because a length below 1 must give -4 whatever the
    // file holds.
    if (templateLength < 1) {
        if (result != -4 || !fake.output.empty()) __builtin_trap();
        return;
    }
    const auto wanted = static_cast<std::size_t>(templateLength);
    if (size < wanted) {
        if (result != -8 || !fake.output.empty()) __builtin_trap();
        downloadShort.Reached();
        return;
    }
    if (result != code) __builtin_trap();
    if (code != 0) return;
    // The command, then the file's first bytes in data packets and an end packet.
    std::vector<std::uint8_t> carried;
    std::size_t at = 0;
    int frames = 0;
    while (at + 9 <= fake.output.size()) {
        // The length field counts the payload and a two-byte checksum. For 32 payload bytes it is
        // 34: the payload ends at offset 41 and the next frame starts at 43.
        const std::size_t length = fake.output[at + 7] * 256u + fake.output[at + 8];
        if (frames > 0)
            carried.insert(carried.end(), fake.output.begin() + static_cast<std::ptrdiff_t>(at + 9),
                           fake.output.begin() + static_cast<std::ptrdiff_t>(at + 7 + length));
        at += 9 + length;
        ++frames;
    }
    // The walk must end exactly on the last byte written, so a partial frame at the tail also
    // traps.
    if (at != fake.output.size() || carried.size() != wanted ||
        std::memcmp(carried.data(), content, wanted) != 0)
        __builtin_trap();
    downloaded.Reached();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 6) return 0;
    static const std::string input = TempPath("in");
    static const std::string output = TempPath("out.bmp");
    // The static initialiser registers the clean-up once per process, not once per input.
    static const bool cleanedUpAtExit = std::atexit([] {
                                            std::remove(input.c_str());
                                            std::remove(output.c_str());
                                        }) == 0;
    (void)cleanedUpAtExit;
    fuzz::DefaultGeometry();
    const std::uint8_t *content = data + 6;
    const std::size_t contentSize = size - 6;
    // A failed write is the environment's trouble, not the library's, so the input is skipped
    // without a trap.
    if (!WriteWhole(input, content, contentSize)) return 0;

    // The signed 16-bit cast makes negative lengths reachable: FF FF becomes -1, while 00 10
    // becomes 4096.
    const int readLength = static_cast<std::int16_t>(data[2] | data[3] << 8);
    ReadFile(input, content, contentSize, readLength);
    if (KRTReadFile(nullptr, 0, (input + ".missing").c_str()) != -7) __builtin_trap();
    Bitmap(output, content, contentSize, data[0], data[1]);
    // Every multiple of 4 becomes code 0, so a quarter of the byte values reach the data phase; 8
    // turns into 0 and 9 stays 9.
    DownloadFromFile(input, content, contentSize, data[4], data[5] % 4 == 0 ? 0 : data[5]);
    fuzz::DefaultGeometry();
    return 0;
}
