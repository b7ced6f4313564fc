// SPDX-License-Identifier: MIT
// KRTGetLastOsError: why an open failed, as the operating system said it, for the calling
// thread; and how its text is cut to the caller's buffer. The opens go to the real platform
// layer with ports mapped to paths that fail in known ways.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "krt.h"
#include "platform/platform.h"
#include "settings/process_values.h"

namespace krt {
namespace {

// Checks that a failed open leaves an error code and a text for the calling thread, and that
// KRTGetLastOsError hands both back. Tests of real failures point one port number at a path of
// their choice and open it, so the path decides how the open fails. Tests of the copying and of
// the thread's ownership put a code in place with SetLastOsError and need no open. The port
// mapping and the error both outlast a single call, so the fixture resets them around the tests.
constexpr int kPort = 7;

class LastOsError : public ::testing::Test {
protected:
    void SetUp() override { platform::SetLastOsError(0); }
    void TearDown() override {
        // FailedOpen leaves its path mapped to the port, so it is taken off here before another
        // test uses the same number.
        KRTSetComPortName(kPort, nullptr);
        platform::SetLastOsError(0);
    }

    // Opens COM7 mapped to `path`, which must fail with -1; returns the OS error after it.
    static int FailedOpen(const std::string &path, std::string *text = nullptr) {
        EXPECT_EQ(KRTSetComPortName(kPort, path.c_str()), KRT_OK);
        DeviceHandle *handle = nullptr;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns int.
        EXPECT_EQ(KRTOpenDeviceEx(&handle, DEVICE_COM, kPort, 12, 0, 0), KRT_ERR_SEND);
        EXPECT_EQ(handle, nullptr);
        char buffer[256];
        // The fill leaves no NUL in the buffer, so the end of the text must come from
        // KRTGetLastOsError itself.
        std::memset(buffer, 'x', sizeof buffer);
        const int code = KRTGetLastOsError(buffer, static_cast<int>(sizeof buffer));
        if (text != nullptr) *text = buffer;
        return code;
    }

    // Only builds a name and creates nothing, so a name that no test creates serves as a missing
    // path. Outside Windows the process id keeps parallel runs apart: "missing" in process 42
    // without TMPDIR gives /tmp/krt-last-os-error-42-missing.
    static std::string ScratchPath(const char *name) {
        const char *dir = std::getenv("TMPDIR");
#ifdef _WIN32
        char temp[MAX_PATH + 1];
        const DWORD n = GetTempPathA(sizeof temp, temp);
        const std::string base = n > 0 ? std::string(temp, n) : std::string(".\\");
        (void)dir;
        return base + "krt-last-os-error-" + name;
#else
        return std::string(dir != nullptr ? dir : "/tmp") + "/krt-last-os-error-" +
               std::to_string(getpid()) + "-" + name;
#endif
    }
};

TEST_F(LastOsError, IsZeroAndEmptyBeforeAnythingFailed) {
    // Starts non-empty so that the empty result proves a NUL was written.
    char text[16] = "untouched";
    EXPECT_EQ(KRTGetLastOsError(text, sizeof text), 0);
    EXPECT_STREQ(text, "");
}

// Opens the library refuses before any system call: the system's code for an invalid
// argument, with the library's own reason, which says that the system did not fail.
TEST_F(LastOsError, AnOpenRefusedBeforeAnySystemCallSaysWhyAndThatTheSystemDidNotFail) {
    struct Case {
        const char *what;
        int deviceType;
        int comPort;
        int baud;
        const char *says;
    };
    // Each row has one bad argument and keeps the others valid, so the reason found in the text
    // can only belong to that argument. 0 and 17 lie just outside the port range.
    const Case cases[] = {
        {"COM port 0", DEVICE_COM, 0, 12, "outside 1..16"},
        {"COM port 17", DEVICE_COM, 17, 12, "outside 1..16"},
        {"a baud multiplier of 0", DEVICE_COM, kPort, 0, "baud multiplier is below 1"},
        {"an unknown device type", 7, kPort, 12, "device type is none of"},
    };
    for (const Case &c : cases) {
        // All rows expect the same code, so without this reset one left by the row before could
        // pass for this one's.
        platform::SetLastOsError(0);
        DeviceHandle *handle = nullptr;
        EXPECT_EQ(KRTOpenDeviceEx(&handle, c.deviceType, c.comPort, c.baud, 0, 0), KRT_ERR_SEND)
            << c.what;
        char text[256];
        EXPECT_EQ(KRTGetLastOsError(text, sizeof text), platform::kInvalidArgumentCode) << c.what;
        EXPECT_NE(std::strstr(text, c.says), nullptr) << c.what << ": " << text;
        EXPECT_NE(std::strstr(text, "no error of the system"), nullptr) << c.what << ": " << text;
        // Cut to the buffer as the system's texts are.
        char shortText[8];
        EXPECT_EQ(KRTGetLastOsError(shortText, sizeof shortText), platform::kInvalidArgumentCode);
        // Eight bytes hold seven characters and the NUL, hence the first 7 characters of the full
        // text.
        EXPECT_EQ(std::string(shortText), std::string(text, 7)) << c.what;
    }
    // A later failure of the system brings the system's text back.
    std::string text;
    FailedOpen(ScratchPath("missing-after"), &text);
    EXPECT_EQ(std::strstr(text.c_str(), "no error of the system"), nullptr) << text;
    EXPECT_FALSE(text.empty());
}

#ifndef _WIN32

std::string SystemText(int code) {
    return std::strerror(code);
}

TEST_F(LastOsError, NamesTheReasonAnOpenFailed) {
    const std::string regular = ScratchPath("regular");
    const std::string directory = ScratchPath("directory");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // open.
    std::ofstream(regular) << "not a terminal";
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    struct Case {
        const char *what;
        std::string path;
        int code;
    };
    // The first path is never created, the second opens but refuses terminal calls, and the third
    // cannot be opened for writing.
    const Case cases[] = {
        {"a missing port", ScratchPath("missing"), ENOENT},
        {"a file that is not a terminal", regular, ENOTTY},
        {"a directory", directory, EISDIR},
    };
    for (const Case &c : cases) {
        std::string text;
        EXPECT_EQ(FailedOpen(c.path, &text), c.code) << c.what;
        EXPECT_EQ(text, SystemText(c.code)) << c.what;
    }
    std::remove(regular.c_str());
    rmdir(directory.c_str());
}

TEST_F(LastOsError, ABusyPortWouldBlock) {
    // A pseudo-terminal stands in for a serial port; its slave side can be opened only after
    // grantpt and unlockpt.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    // Another program has the port open, as the library itself opens ports.
    const int holder = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    // A flock lock belongs to the open file description, so this one also conflicts with the
    // library's separate open in the same process. It lasts until holder is closed.
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(FailedOpen(slave), EWOULDBLOCK);

    close(holder);
    close(master);
}

TEST_F(LastOsError, APortWithoutPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root may open any file";
    const std::string path = ScratchPath("forbidden");
    std::ofstream(path) << "x";
    // Mode 0 shuts out even the owner. The file can still be removed, since that depends on the
    // directory's permissions.
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    EXPECT_EQ(FailedOpen(path), EACCES);
    std::remove(path.c_str());
}

#else

TEST_F(LastOsError, NamesTheReasonAnOpenFailed) {
    std::string text;
    EXPECT_EQ(FailedOpen(ScratchPath("missing"), &text), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');

    // A file opens, but it is no serial port: the port calls fail.
    const std::string regular = ScratchPath("regular");
    std::ofstream(regular) << "not a port";
    EXPECT_NE(FailedOpen(regular, &text), 0);
    EXPECT_FALSE(text.empty());
    DeleteFileA(regular.c_str());
}

#endif

TEST_F(LastOsError, TextIsCutToTheBufferWithItsNul) {
    platform::SetLastOsError(ENOENT);
    char full[256];
    ASSERT_EQ(KRTGetLastOsError(full, sizeof full), ENOENT);
    const std::string whole = full;
    // Makes the 5-byte case below a real cut.
    ASSERT_GT(whole.size(), 4u);

    struct Case {
        int size;
        std::string expected;
    };
    // The size counts the NUL: for a text of 25 characters, size 25 gives the first 24 and size 26
    // gives them all.
    const Case cases[] = {
        {1, ""},
        {5, whole.substr(0, 4)},
        {static_cast<int>(whole.size()), whole.substr(0, whole.size() - 1)},
        {static_cast<int>(whole.size()) + 1, whole},
    };
    for (const Case &c : cases) {
        char text[300];
        std::memset(text, 'x', sizeof text);
        EXPECT_EQ(KRTGetLastOsError(text, c.size), ENOENT) << c.size;
        EXPECT_EQ(std::string(text), c.expected) << c.size;
        // The text has at most 255 characters, so the largest size is 256 and this index stays
        // inside the 300 bytes.
        EXPECT_EQ(text[c.size], 'x') << "wrote past " << c.size << " bytes";
    }
}

TEST_F(LastOsError, NoRoomOrNoBufferWritesNothing) {
    platform::SetLastOsError(ENOENT);
    // Without room for even a NUL the buffer stays as it was, yet the code is still returned.
    for (const int size : {0, -1, -1000}) {
        char text[4] = {'x', 'x', 'x', 'x'};
        EXPECT_EQ(KRTGetLastOsError(text, size), ENOENT);
        EXPECT_EQ(text[0], 'x') << size;
    }
    EXPECT_EQ(KRTGetLastOsError(nullptr, 100), ENOENT);
}

TEST_F(LastOsError, BelongsToTheThreadThatFailed) {
    platform::SetLastOsError(ENOENT);
    // Neither code in play is -1, so the value shows whether the thread stored its answer; join
    // makes it visible here.
    int seen = -1;
    std::thread other([&seen] { seen = KRTGetLastOsError(nullptr, 0); });
    other.join();
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(KRTGetLastOsError(nullptr, 0), ENOENT);
}

}  // namespace
}  // namespace krt
