// SPDX-License-Identifier: MIT
// krt-demo: a session with the simulated module over a pseudo-terminal, through the public
// API only, printing each step and its result code: enrol a finger, identify it, show that
// another finger is not found, list the library from its index table, and delete; then
// capture an image and save it as a BMP file, and back a template up to a file and restore it.
//
//   krt-demo [DIR]    the files go to DIR (default: the working directory)
#include <cstdio>
#include <string>
#include <vector>

#include "krt.h"
#include "pty_server.h"

namespace {

// Runs a fixed script of fingerprint operations against a simulated module and checks each
// outcome. The simulator's terminal is first bound to a port number, then opened as a device, and
// main chooses which finger the simulator presents before taking images. Step compares result
// codes, main itself checks pages, scores and counts, and both add to failures, which decides the
// exit code. The order matters, since buffers and library carry over from one step to the next.
inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kEnrolledFinger = 3;
inline constexpr int kOtherFinger = 7;
// This page and the one after it, used for the restore, must lie in 0..999, the range that is
// searched.
inline constexpr int kPage = 42;
inline constexpr int kIndexBlocks = 4;  // 1000 pages, 256 to a block

// Counts mismatches rather than steps: a search that fails and leaves the page at -1 adds one in
// Step and another in main's own check.
int failures = 0;

// Prints a step and its result; a result other than the expected one counts as a failure.
int Step(const std::string &what, int result, int expected = 0) {
    // Pads the text to 44 columns so that the codes line up; a longer text, such as one with a
    // long path, is not cut but moves its code to the right.
    std::printf("%-44s -> %d\n", what.c_str(), result);
    if (result != expected) {
        std::printf("%44s    (expected %d)\n", "", expected);
        ++failures;
    }
    return result;
}

// Indents by the same 44 columns, which puts the text beneath the result of the step before.
void Detail(const std::string &text) {
    std::printf("%44s    %s\n", "", text.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    // An argument of out gives out/krt-demo-finger.bmp, and no argument gives a bare file name.
    // The directory is not created here.
    const std::string dir = argc > 1 ? std::string(argv[1]) + "/" : std::string();
    krt::sim::PtyServer sim;
    if (!sim.Start()) {
        std::perror("krt-demo: cannot start the simulator");
        return 1;
    }
    const int port = 3;
    std::printf("simulator serving %s as COM%d\n", sim.SlavePath().c_str(), port);
    // Binds COM3 to the simulator's terminal, so it has to come before the open. If either of the
    // two fails, no later step could work, and the demo stops instead of counting.
    if (Step("KRTSetComPortName(COM3)", KRTSetComPortName(port, sim.SlavePath().c_str())) != 0)
        return 1;

    DeviceHandle *handle = nullptr;
    if (Step("KRTOpenDeviceEx(COM3, 115200 baud, 128 B)",
             KRTOpenDeviceEx(&handle, DEVICE_COM, port, 12, 2, 0)) != 0)
        return 1;
    // Sets the finger that the following KRTGetImage calls see, until it is called again; 0 stands
    // for no finger.
    auto finger = [&sim](int id) {
        sim.WithModule([id](krt::sim::Module &m) { m.options().finger = id; });
    };

    unsigned char password[4] = {0, 0, 0, 0};
    Step("KRTVfyPwd(00 00 00 00)", KRTVfyPwd(handle, kAddress, password));
    // The checks below expect exactly one template, so whatever the library holds has to go first.
    Step("KRTEmpty", KRTEmpty(handle, kAddress));

    std::printf("-- enrol finger %d at page %d\n", kEnrolledFinger, kPage);
    finger(kEnrolledFinger);
    // Takes two images of the same finger, one for each buffer. KRTRegModule names no buffer, so
    // both have to be filled before it is called.
    for (int buffer = 1; buffer <= 2; ++buffer) {
        Step("KRTGetImage", KRTGetImage(handle, kAddress));
        Step("KRTGenChar(buffer " + std::to_string(buffer) + ")",
             KRTGenChar(handle, kAddress, buffer));
    }
    Step("KRTRegModule", KRTRegModule(handle, kAddress));
    Step("KRTStoreChar(buffer 1, page " + std::to_string(kPage) + ")",
         KRTStoreChar(handle, kAddress, 1, kPage));

    std::printf("-- identify finger %d\n", kEnrolledFinger);
    Step("KRTGetImage", KRTGetImage(handle, kAddress));
    Step("KRTGenChar(buffer 1)", KRTGenChar(handle, kAddress, 1));
    // -1 is no valid page or score, so a search that writes nothing cannot pass for a match.
    int page = -1;
    int score = -1;
    Step("KRTSearch(buffer 1, pages 0..999)",
         KRTSearch(handle, kAddress, 1, 0, 1000, &page, &score));
    Detail("page " + std::to_string(page) + ", score " + std::to_string(score));
    if (page != kPage || score < 70) ++failures;

    std::printf("-- finger %d, never enrolled\n", kOtherFinger);
    finger(kOtherFinger);
    Step("KRTGetImage", KRTGetImage(handle, kAddress));
    Step("KRTGenChar(buffer 1)", KRTGenChar(handle, kAddress, 1));
    // Here 9 is the expected result, so finding the finger would count as a failure.
    Step("KRTSearch (not found: 9 expected)",
         KRTSearch(handle, kAddress, 1, 0, 1000, &page, &score), 9);
    Detail("score " + std::to_string(score));

    std::printf("-- the library\n");
    int count = -1;
    Step("KRTTemplateNum", KRTTemplateNum(handle, kAddress, &count));
    Detail(std::to_string(count) + " template(s)");
    std::string pages;
    int listed = 0;
    for (int block = 0; block < kIndexBlocks; ++block) {
        // One block: 32 bytes hold 256 bits, one for each page.
        unsigned char table[32] = {};
        Step("KRTReadIndexTable(" + std::to_string(block) + ")",
             KRTReadIndexTable(handle, kAddress, block, table));
        for (int bit = 0; bit < 256; ++bit) {
            // The lowest bit of a byte is the lowest page. Page 42 is in block 0, byte 42 / 8 = 5,
            // bit 42 % 8 = 2; in block 1 the same bit would be page 256 + 42 = 298.
            if ((table[bit / 8] >> (bit % 8) & 1) == 0) continue;
            pages += " " + std::to_string(block * 256 + bit);
            ++listed;
        }
    }
    Detail("stored pages:" + (pages.empty() ? std::string(" none") : pages));
    // Compares two independent answers, the module's own count and the bits set in the index
    // table; each has to show the one enrolled finger.
    if (count != 1 || listed != 1) ++failures;

    std::printf("-- delete\n");
    Step("KRTDelChar(page " + std::to_string(kPage) + ")", KRTDelChar(handle, kAddress, kPage, 1));
    Step("KRTTemplateNum", KRTTemplateNum(handle, kAddress, &count));
    Detail(std::to_string(count) + " template(s)");
    if (count != 0) ++failures;

    std::printf("-- an image of finger %d as a BMP file\n", kEnrolledFinger);
    finger(kEnrolledFinger);
    Step("KRTGetImage", KRTGetImage(handle, kAddress));
    int width = 0;
    int height = 0;
    // Asked for first because KRTUpImage is given no buffer size: the vector must already have
    // room for one byte per pixel, which for 256 x 288 is 73728 bytes.
    KRTGetIMGLen(&width, &height);
    std::vector<unsigned char> image(static_cast<std::size_t>(width) * height);
    int imageSize = 0;
    Step("KRTUpImage", KRTUpImage(handle, kAddress, image.data(), &imageSize));
    Detail(std::to_string(imageSize) + " pixels, " + std::to_string(width) + " x " +
           std::to_string(height));
    const std::string bmp = dir + "krt-demo-finger.bmp";
    Step("KRTImgData2BMP(" + bmp + ")", KRTImgData2BMP(image.data(), bmp.c_str()));

    std::printf("-- back a template up to a file and restore it\n");
    const std::string backup = dir + "krt-demo-finger.tpl";
    // The template of page 42 is deleted and buffer 1 has been overwritten since, so the template
    // is built anew, from the finger selected for the image above.
    for (int buffer = 1; buffer <= 2; ++buffer) {
        Step("KRTGetImage", KRTGetImage(handle, kAddress));
        Step("KRTGenChar(buffer " + std::to_string(buffer) + ")",
             KRTGenChar(handle, kAddress, buffer));
    }
    Step("KRTRegModule", KRTRegModule(handle, kAddress));
    Step("KRTUpChar2File(buffer 1, " + backup + ")",
         KRTUpChar2File(handle, kAddress, 1, backup.c_str()));
    // Empties the library between saving and loading, so that the search below can find only what
    // is stored after this point.
    Step("KRTEmpty", KRTEmpty(handle, kAddress));
    Step("KRTDownCharFromFile(buffer 2)", KRTDownCharFromFile(handle, kAddress, 2, backup.c_str()));
    // Page 43 instead of 42 tells the restored template apart from the first enrolment.
    Step("KRTStoreChar(buffer 2, page " + std::to_string(kPage + 1) + ")",
         KRTStoreChar(handle, kAddress, 2, kPage + 1));
    // A fresh image goes into buffer 1, so the search compares a new reading with the template
    // that came from the file.
    Step("KRTGetImage", KRTGetImage(handle, kAddress));
    Step("KRTGenChar(buffer 1)", KRTGenChar(handle, kAddress, 1));
    Step("KRTSearch(buffer 1, pages 0..999)",
         KRTSearch(handle, kAddress, 1, 0, 1000, &page, &score));
    Detail("found at page " + std::to_string(page) + ", score " + std::to_string(score));
    if (page != kPage + 1) ++failures;

    finger(0);
    Step("KRTGetImage (no finger: 2 expected)", KRTGetImage(handle, kAddress), 2);
    // The device is closed while the simulator still serves the other end of the terminal.
    Step("KRTCloseDeviceEx", KRTCloseDeviceEx(handle));
    sim.Stop();
    // The text for success has no conversion, so the argument is simply ignored there.
    std::printf(failures == 0 ? "demo finished: every step as expected\n"
                              : "demo finished: %d step(s) not as expected\n",
                failures);
    // The exit code is only 0 or 1, so a script can test it; the number of failures is in the
    // printed line.
    return failures == 0 ? 0 : 1;
}
