// SPDX-License-Identifier: MIT
// The Linux platform layer on a real pseudo-terminal, and its name and language rules.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "krt.h"
#include "platform/linux/com_names.h"
#include "platform/platform.h"
#include "settings/process_values.h"

namespace krt::platform {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ComDevicePath, NamesAndMapping) {
    // Port names set through KRTSetComPortName belong to the whole process, so an earlier test's
    // mapping would otherwise show up here.
    ResetProcessValues();
    struct Case {
        const char *name;
        const char *path;
    };
    const Case defaults[] = {
        {"COM1", "/dev/ttyS0"},
        {"COM9", "/dev/ttyS8"},
        {"\\\\.\\COM10", "/dev/ttyS9"},
        {"\\\\.\\COM16", "/dev/ttyS15"},
        {"\\\\.\\COM3", "/dev/ttyS2"},
        {"COM17", "COM17"},
        {"COM0", "COM0"},
        {"COM01", "COM01"},
        {"COM1x", "COM1x"},
        {"COM", "COM"},
        {"/dev/ttyUSB0", "/dev/ttyUSB0"},
        {"COM99999999999", "COM99999999999"},
    };
    for (const Case &c : defaults) EXPECT_EQ(posix::ComDevicePath(c.name), c.path) << c.name;

    ASSERT_EQ(KRTSetComPortName(10, "/tmp/port-ten"), 0);
    EXPECT_EQ(posix::ComDevicePath("\\\\.\\COM10"), "/tmp/port-ten");
    EXPECT_EQ(posix::ComDevicePath("COM10"), "/tmp/port-ten");
    // A null path removes the mapping and brings the default device back.
    ASSERT_EQ(KRTSetComPortName(10, nullptr), 0);
    EXPECT_EQ(posix::ComDevicePath("\\\\.\\COM10"), "/dev/ttyS9");
}

TEST(ComDevicePath, SetComPortNameRefusals) {
    ResetProcessValues();
    // The limit is inclusive: a path of kMaxPathLength characters is stored whole, one more is
    // refused without touching the mapping.
    const std::string longest(kMaxPathLength, 'p');
    const std::string tooLong(kMaxPathLength + 1, 'p');
    EXPECT_EQ(KRTSetComPortName(0, "/dev/x"), KRT_ERR_PARAMETER);
    EXPECT_EQ(KRTSetComPortName(17, "/dev/x"), KRT_ERR_PARAMETER);
    EXPECT_EQ(KRTSetComPortName(2, tooLong.c_str()), KRT_ERR_PARAMETER);
    EXPECT_EQ(posix::ComDevicePath("COM2"), "/dev/ttyS1");  // unchanged
    EXPECT_EQ(KRTSetComPortName(2, longest.c_str()), 0);
    EXPECT_EQ(posix::ComDevicePath("COM2"), longest);
    // Leaves no trace of the long COM2 path for tests that run later in this process.
    ResetProcessValues();
}

TEST(LanguageFromLocale, FirstSetVariableDecides) {
    struct Case {
        const char *lcAll, *lcMessages, *lang;
        std::uint16_t id;
    };
    // The order is LC_ALL, LC_MESSAGES, LANG, and the first non-empty one settles the matter even
    // when its value is just "C". zh_CN gives 0x0804 with whatever character set follows it; the
    // other values here, zh_TW among them, give 0x0409, as does having none set.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 0x0409},
        {nullptr, nullptr, "zh_CN.UTF-8", 0x0804},
        {nullptr, nullptr, "zh_CN.GBK", 0x0804},
        {nullptr, nullptr, "zh_TW.UTF-8", 0x0409},
        {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", 0x0409},
        {"zh_CN", "en_US.UTF-8", nullptr, 0x0804},
        {"", "zh_CN.UTF-8", "en_US", 0x0804},  // empty counts as not set
        {"C", "zh_CN.UTF-8", nullptr, 0x0409},
    };
    for (const Case &c : cases)
        EXPECT_EQ(posix::LanguageFromLocale(c.lcAll, c.lcMessages, c.lang), c.id);
}

TEST(LanguageFromLocale, ReadsTheEnvironment) {
    // LC_ALL outranks the other two variables, so the result does not depend on the locale of the
    // machine running the test. Changing it between the calls also shows that the language is not
    // remembered from the first one.
    setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(Native().SystemLanguage(), 0x0804);
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(Native().SystemLanguage(), 0x0409);
    unsetenv("LC_ALL");
}

// A pseudo-terminal whose slave the platform opens as a serial port.
class PosixSerial : public ::testing::Test {
protected:
    void SetUp() override {
        // The master end plays the device on the wire. O_NOCTTY keeps the terminal from becoming
        // the controlling terminal of the test process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // The slave cannot be opened until access is granted and the lock released, so both steps
        // come before SerialOpen.
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        path_ = ptsname(master_);
        port_ = Native().SerialOpen(path_.c_str());
        ASSERT_TRUE(IsOpen(port_));
        SerialState state;
        ASSERT_TRUE(Native().SerialGetState(port_, &state));
        state.baudRate = 115200;
        state.stopBits = 2;
        ASSERT_TRUE(Native().SerialSetState(port_, state));
        // The tests below measure the resulting limit of about 100 ms on both a read and a write.
        ASSERT_TRUE(Native().SerialSetTimeouts(port_, SerialTimeouts{0, 100, 0, 0, 100}));
    }
    // Runs even when SetUp stopped at a failed assertion, so each end is checked before it is
    // closed.
    void TearDown() override {
        if (IsOpen(port_)) Native().CloseHandle(port_);
        if (master_ >= 0) close(master_);
    }

    int master_ = -1;
    std::string path_;
    OsHandle port_ = kInvalidHandle;
};

TEST_F(PosixSerial, AnyBaudRateAndTheLineSettingsReadBack) {
    // 67200 and 249600 have no termios constant, so they show that a rate set by number reads back
    // exactly.
    for (std::uint32_t baud : {9600u, 67200u, 115200u, 249600u}) {
        SerialState state;
        ASSERT_TRUE(Native().SerialGetState(port_, &state));
        state.baudRate = baud;
        state.byteSize = 8;
        state.parity = 0;
        state.stopBits = 2;
        ASSERT_TRUE(Native().SerialSetState(port_, state));
        SerialState back;
        ASSERT_TRUE(Native().SerialGetState(port_, &back));
        EXPECT_EQ(back.baudRate, baud);
        EXPECT_EQ(back.byteSize, 8);
        EXPECT_EQ(back.parity, 0);
        EXPECT_EQ(back.stopBits, 2);
    }
    // Standard rates by their names, as any terminal program sees them; others by number.
    const int other = open(path_.c_str(), O_RDWR | O_NOCTTY);
    // A plain open has to succeed while port_ holds the device, so the exclusion that
    // PortIsNotShared expects from SerialOpen must not extend to other openers.
    ASSERT_GE(other, 0);
    struct Named {
        std::uint32_t baud;
        speed_t code;
    };
    for (const Named &n : {Named{115200, B115200}, Named{9600, B9600}}) {
        SerialState state;
        ASSERT_TRUE(Native().SerialGetState(port_, &state));
        state.baudRate = n.baud;
        ASSERT_TRUE(Native().SerialSetState(port_, state));
        termios tio{};
        ASSERT_EQ(tcgetattr(other, &tio), 0);
        EXPECT_EQ(cfgetospeed(&tio), n.code) << n.baud;
        // Only the rate was changed in this loop; eight data bits, no parity and two stop bits
        // must survive from the settings read just before.
        EXPECT_EQ(tio.c_cflag & (CSIZE | PARENB | CSTOPB), static_cast<tcflag_t>(CS8 | CSTOPB));
        EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);  // raw
    }
    close(other);
    SerialState zero;
    ASSERT_TRUE(Native().SerialGetState(port_, &zero));
    zero.baudRate = 0;
    EXPECT_FALSE(Native().SerialSetState(port_, zero));  // would hang the line up
}

TEST_F(PosixSerial, PortIsNotShared) {
    // port_ still holds this path from SetUp, so a second open through the platform is refused.
    EXPECT_EQ(Native().SerialOpen(path_.c_str()), kInvalidHandle);
    EXPECT_EQ(Native().SerialOpen("/nonexistent/port"), kInvalidHandle);
    EXPECT_EQ(Native().SerialOpen("/dev/null"), kInvalidHandle);  // not a terminal
}

TEST_F(PosixSerial, BytesBothWaysAndAReadTimeOutOfAbout100Ms) {
    std::uint32_t count = 0;
    ASSERT_TRUE(Native().SerialWriteByte(port_, 0x5A, &count));
    EXPECT_EQ(count, 1u);
    std::uint8_t got = 0;
    ASSERT_EQ(read(master_, &got, 1), 1);
    EXPECT_EQ(got, 0x5A);

    const std::uint8_t sent = 0xEF;
    ASSERT_EQ(write(master_, &sent, 1), 1);
    std::uint8_t byte = 0;
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(byte, 0xEF);

    const auto start = Clock::now();
    // Nothing was sent this time. Running out of time is not an error: the call returns true and a
    // count of 0 tells it apart from a byte received.
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(count, 0u);
    // The lower bound allows for the cast cutting off fractions and for timer granularity, the
    // upper one for a busy machine.
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 400);
}

TEST_F(PosixSerial, PurgeDropsPendingInputOnly) {
    const std::uint8_t stale[3] = {1, 2, 3};
    ASSERT_EQ(write(master_, stale, 3), 3);
    // Gives the kernel time to carry the bytes to the slave side; a purge that ran before they
    // arrived would leave them to be read.
    usleep(20000);
    std::uint32_t count = 0;
    ASSERT_TRUE(Native().SerialWriteByte(port_, 0x42, &count));
    // Both directions are asked for, yet the byte just written has to reach the master all the
    // same.
    EXPECT_TRUE(Native().SerialPurge(port_, kPurgeTxClear | kPurgeRxClear));
    std::uint8_t byte = 0;
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    EXPECT_EQ(count, 0u);  // the stale input is gone
    std::uint8_t got = 0;
    pollfd p{master_, POLLIN, 0};
    // Waiting with a limit turns a dropped byte into a failed check instead of a read that blocks
    // for good.
    ASSERT_EQ(poll(&p, 1, 500), 1);
    ASSERT_EQ(read(master_, &got, 1), 1);  // the byte we wrote was not dropped
    EXPECT_EQ(got, 0x42);
}

TEST_F(PosixSerial, PurgeAlsoDropsWhatWasReadAhead) {
    const std::uint8_t burst[4] = {1, 2, 3, 4};
    ASSERT_EQ(write(master_, burst, 4), 4);
    usleep(20000);
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(byte, 1);
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    EXPECT_EQ(byte, 2);  // bytes come in order whether read ahead or not
    // The first read may already have taken all four bytes out of the kernel. Flushing the kernel
    // queue alone would then leave 3 and 4 to turn up in the next read.
    EXPECT_TRUE(Native().SerialPurge(port_, kPurgeRxClear));
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    EXPECT_EQ(count, 0u);
}

TEST_F(PosixSerial, AHungUpLineFailsAtOnceBothWays) {
    const std::uint8_t pending = 0x33;
    ASSERT_EQ(write(master_, &pending, 1), 1);
    usleep(20000);
    close(master_);
    // Tells TearDown that the master is already closed; the number might by then belong to another
    // descriptor.
    master_ = -1;
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    // A byte that arrived before the hang-up may still be read; then the line reports gone.
    for (int i = 0; i < 2 && Native().SerialReadByte(port_, &byte, &count) && count == 1; ++i) {
    }
    const auto start = Clock::now();
    EXPECT_FALSE(Native().SerialReadByte(port_, &byte, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(Native().SerialWriteByte(port_, 0x55, &count));
    EXPECT_EQ(count, 0u);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_LT(ms, 50);  // the 100 ms time-outs were not waited out
}

// A signal every 10 ms interrupts each wait; every wait must still end by its own deadline.
class IntervalTimer {
public:
    IntervalTimer() {
        struct sigaction action {};
        // The handler does nothing but must exist: the default action of SIGALRM ends the process.
        action.sa_handler = [](int) {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: poll sees EINTR
        sigaction(SIGALRM, &action, &old_);
        // The first pair is the repeat interval and the second the initial delay, both 10000
        // microseconds.
        const itimerval every10ms{{0, 10000}, {0, 10000}};
        setitimer(ITIMER_REAL, &every10ms, nullptr);
    }
    ~IntervalTimer() {
        const itimerval off{};
        // The timer stops before the old handler returns, or a late SIGALRM could meet the default
        // action and end the process.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old_, nullptr);
    }
    // A copy's destructor would stop the timer and restore the handler while the original was
    // still in use.
    IntervalTimer(const IntervalTimer &) = delete;
    IntervalTimer &operator=(const IntervalTimer &) = delete;

private:
    struct sigaction old_ {};
};

TEST_F(PosixSerial, SignalsDoNotStretchAReadTimeOut) {
    const IntervalTimer timer;
    std::uint8_t byte = 0;
    std::uint32_t count = 0;
    const auto start = Clock::now();
    // About ten signals fall within the 100 ms. A wait that began again with its full time after
    // each EINTR would not end while the timer runs, so the remaining time has to be worked out
    // from a fixed deadline.
    ASSERT_TRUE(Native().SerialReadByte(port_, &byte, &count));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(count, 0u);
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 400);
}

TEST_F(PosixSerial, SignalsDoNotStretchAWriteTimeOut) {
    const std::uint8_t fill[4096] = {};
    // Starts at 1 so that the 0 checked at the end must have been stored by the call.
    std::uint32_t count = 1;
    std::uint64_t written = 0;
    // Fill through the port itself until a write times out (the pseudo-terminal's buffer is
    // a few kilobytes; a real port's would drain).
    int slave = open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave, 0);
    // Halving chunks down to one byte leave no room at all; the second round fills what the
    // kernel moved on to the master's side meanwhile.
    for (int round = 0; round < 2; ++round) {
        // Goes through 4096, 2048 and so on down to 1, where halving gives 0 and ends the loop.
        // O_NONBLOCK makes write fail once there is no room, which moves on to the next smaller
        // size.
        for (std::size_t chunk = sizeof fill; chunk > 0; chunk /= 2)
            while (write(slave, fill, chunk) > 0) written += chunk;
        usleep(50000);
    }
    close(slave);
    ASSERT_GT(written, 0u);
    // Started only after the fill, so that the signals do not cut short its pauses.
    const IntervalTimer timer;
    const auto start = Clock::now();
    // As with reads, a write that times out returns true and reports 0 bytes; false is kept for a
    // line that has failed, as in the hang-up test.
    ASSERT_TRUE(Native().SerialWriteByte(port_, 0x55, &count));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(count, 0u);  // the time-out passed with nothing written
    EXPECT_GE(ms, 95);
    EXPECT_LT(ms, 400);
}

}  // namespace
}  // namespace krt::platform
