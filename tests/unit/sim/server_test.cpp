// SPDX-License-Identifier: MIT
// The simulator's server and program under a host that misbehaves: floods that must not grow
// its records, a host that never reads its replies, and stop signals that must end krt-sim
// promptly whatever the host does.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_codec.h"
#include "pty_server.h"

namespace krt::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Writes all of `bytes` to a blocking descriptor.
bool WriteAll(int fd, const Bytes &bytes) {
    // A write may take only part of the bytes, so each round goes on behind what has been taken.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

TEST(SimServer, TheByteRecordKeepsTheLatestBytes) {
    PtyServer server;
    ASSERT_TRUE(server.Start());
    // O_NOCTTY keeps the line from becoming the controlling terminal of the test process.
    const int line = open(server.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    // No EF among them, so that no frame is heard and nothing is answered.
    Bytes flood(kRawRecordLimit + 4096);
    // The values run from 0 to 126 and so stay below 0xEF. A period of 127 also makes a record
    // shifted by a few bytes differ from the expected one.
    for (std::size_t i = 0; i < flood.size(); ++i) flood[i] = static_cast<std::uint8_t>(i % 127);
    ASSERT_TRUE(WriteAll(line, flood));
    const auto deadline = Clock::now() + 20s;
    std::vector<std::uint8_t> raw;
    do {
        // The server takes the bytes in while the test goes on, so the record is polled. Its size
        // alone is not enough: it can be full with up to 4096 bytes still to come, so the last
        // byte is compared too.
        std::this_thread::sleep_for(20ms);
        raw = server.RawReceived();
    } while (!(raw.size() == kRawRecordLimit && raw.back() == flood.back()) &&
             Clock::now() < deadline);
    ASSERT_EQ(raw.size(), kRawRecordLimit);
    // The first 4096 bytes must have been dropped, leaving the tail of the flood in order.
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), flood.end() - kRawRecordLimit));
    close(line);
    server.Stop();
}

TEST(SimServer, PacedRepliesTakeTheirTimeOnTheLineAndArriveWhole) {
    ServerOptions options;
    options.pace = true;
    PtyServer server({}, options);
    ASSERT_TRUE(server.Start());
    const int line = open(server.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(line, &tio), 0);
    cfsetspeed(&tio, B9600);
    // With VMIN 0 and VTIME 1 a read gives up after a tenth of a second without data, so the loop
    // below can keep to its five seconds.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 1;
    ASSERT_EQ(tcsetattr(line, TCSANOW, &tio), 0);

    // The clock starts before the command is sent, so the whole reply falls within the measured
    // time. 44 * 11 / 9600 is 50.4 ms, just above the bound checked below.
    const auto start = Clock::now();
    ASSERT_TRUE(WriteAll(line, EncodeFrame(0xFFFFFFFF, 0x01, {0x1F, 0x00})));
    Bytes reply;
    // 44 bytes are 9 of header, 33 of payload and 2 of checksum.
    while (reply.size() < 44 && Clock::now() - start < 5s) {
        std::uint8_t buffer[64];
        const ssize_t n = read(line, buffer, sizeof buffer);
        if (n > 0) reply.insert(reply.end(), buffer, buffer + n);
    }
    // 44 bytes of 11 bits at 9600 baud: 50 ms on the line.
    EXPECT_GE(Clock::now() - start, 50ms);
    ASSERT_EQ(reply.size(), 44u);
    FrameReader reader;
    std::optional<Frame> frame;
    for (const std::uint8_t b : reply) frame = reader.Feed(b);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->payload.size(), 33u);  // confirmation code and the 32-byte block
    close(line);
    server.Stop();
}

// krt-sim as a child process, with the slave path it prints on its first line.
class SimProgram {
public:
    // If a pipe cannot be made, pid_ stays -1 and the destructor has no process to end.
    explicit SimProgram(const std::vector<std::string> &args) {
        int out[2], err[2];
        // Close-on-exec keeps the pipe ends themselves out of the new program. The copies dup2
        // makes on 1 and 2 do not inherit the flag, so its output still arrives here.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            std::vector<char *> argv{const_cast<char *>(KRT_SIM_PROGRAM)};
            for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(KRT_SIM_PROGRAM, argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stream buffers that
            // the child copied from the test process.
            _exit(127);
        }
        // The parent must give up its write ends, or its reads would never see the end of the
        // output after the program is gone.
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~SimProgram() {
        // Once WaitExit has collected the process its id may belong to another one, so it must not
        // be signalled again.
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // The first line of standard output ("" when the program ends without one).
    std::string FirstLine() {
        // Reads one byte at a time so that nothing behind the newline is taken. Rest depends on
        // finding it still in the pipe.
        std::string line;
        char c = 0;
        while (read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
        return line;
    }

    // Standard output from where FirstLine() stopped, to its end.
    std::string Rest() {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(out_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // Reads until the program closes its standard error, so it blocks while the program runs. The
    // tests call it after the exit, or in a failure message when no first line came.
    std::string ErrorText() {
        std::string text;
        char buffer[256];
        for (ssize_t n; (n = read(err_, buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        return text;
    }

    // The exit status when the program ends within `wait`, else -1.
    int WaitExit(std::chrono::milliseconds wait) {
        // Polls without blocking, so a program that hangs costs the test its time limit and no
        // more. The status is looked at least once, even with a wait of zero.
        const auto deadline = Clock::now() + wait;
        do {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // Death by a signal gives 128 plus its number, 143 for SIGTERM, so a result of 0
                // means the program ended by itself in good order.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        } while (Clock::now() < deadline);
        return -1;
    }

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    // Set once the process has been collected, so that the destructor leaves it alone.
    bool exited_ = false;
};

// Sends index-table reads (44-byte replies each) and never reads a reply, until the line
// takes no more for a while: the simulator's output is then as full as it gets. Returns the
// line, still open and unread.
int FloodWithoutReading(const std::string &slave) {
    // Non-blocking, as a full line must make the write fail here and not hold the test up.
    const int line = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (line < 0) return -1;
    const Bytes command = EncodeFrame(0xFFFFFFFF, 0x01, {0x1F, 0x00});
    auto lastProgress = Clock::now();
    // Ends after 300 ms in which no whole command was taken, or after 20000 commands if the line
    // never fills.
    for (int sent = 0; sent < 20000 && Clock::now() - lastProgress < 300ms;) {
        if (write(line, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
            ++sent;
            lastProgress = Clock::now();
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    return line;
}

TEST(SimProgram, StopSignalsEndItWithinASecond) {
    struct Case {
        const char *name;
        int signal;
        bool flood;
    };
    const Case cases[] = {
        {"SIGTERM, idle", SIGTERM, false},
        {"SIGTERM, a host that never reads", SIGTERM, true},
        {"SIGINT, a host that never reads", SIGINT, true},
    };
    // Each case runs with and without a control path, since a stop must work in both set-ups.
    for (const bool controlled : {false, true}) {
        for (const Case &c : cases) {
            const std::string control =
                ::testing::TempDir() + "krt-sim-control-" + std::to_string(getpid());
            SimProgram sim(controlled ? std::vector<std::string>{"--control", control}
                                      : std::vector<std::string>{});
            const std::string slave = sim.FirstLine();
            ASSERT_FALSE(slave.empty()) << sim.ErrorText();
            // The line stays open and unread until the exit has been checked. Closing it earlier
            // would take away the full output that the stop has to cope with.
            const int line = c.flood ? FloodWithoutReading(slave) : -1;
            EXPECT_TRUE(!c.flood || line >= 0);
            kill(sim.pid(), c.signal);
            // A signal left to its default action would give 143 or 130 here, not 0.
            EXPECT_EQ(sim.WaitExit(1000ms), 0) << c.name << (controlled ? ", controlled" : "");
            if (line >= 0) close(line);
        }
    }
}

TEST(SimProgram, AStoreItCannotUseStopsItAndIsLeftAlone) {
    const std::string dir = ::testing::TempDir() + "krt-sim-store-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string damaged = dir + "/damaged";
    std::ofstream(damaged, std::ios::binary) << "not a library at all";
    const std::string fifo = dir + "/fifo";
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // program that did so would miss the one-second limit.
    mkfifo(fifo.c_str(), 0600);
    for (const bool controlled : {false, true}) {
        for (const std::string &store : {damaged, fifo, dir}) {
            std::vector<std::string> args{"--store", store};
            if (controlled) {
                args.push_back("--control");
                args.push_back(dir + "/control");
            }
            SimProgram sim(args);
            // FirstLine returns empty only when standard output ends without a line or starts with
            // an empty one, so no slave path may have been printed.
            EXPECT_EQ(sim.FirstLine(), "") << store;
            EXPECT_EQ(sim.WaitExit(1000ms), 1) << store;
            EXPECT_NE(sim.ErrorText().find(store + ": "), std::string::npos) << store;
        }
    }
    std::ifstream file(damaged, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "not a library at all");
    // The refusal must not leave a temporary beside the file either.
    EXPECT_FALSE(std::filesystem::exists(damaged + ".tmp"));
    std::filesystem::remove_all(dir);
}

TEST(SimProgram, NumbersOnTheCommandLineAreWholeNumbersInRange) {
    // Next to plain nonsense there are values one step outside the range (0 and 65537 pages, baud
    // 13) and forms that the C number functions would accept in whole or in part, such as " 5",
    // "+6" and "5x".
    const std::vector<std::vector<std::string>> refused = {
        {"--pages", "5x"},   {"--pages", "0"},   {"--pages", "65537"}, {"--pages", " 5"},
        {"--finger", "abc"}, {"--finger", "-1"}, {"--finger", "1.5"},  {"--baud", "6x"},
        {"--baud", "13"},    {"--baud", "+6"},   {"--baud", ""},
    };
    for (const auto &args : refused) {
        SimProgram sim(args);
        EXPECT_EQ(sim.FirstLine(), "") << args[0] << " " << args[1];
        // Wrong usage ends with 2, while a store or link that cannot be used ends with 1.
        EXPECT_EQ(sim.WaitExit(1000ms), 2) << args[0] << " " << args[1];
        EXPECT_NE(sim.ErrorText().find("usage: krt-sim"), std::string::npos);
    }
    // The other side of the limits: 65536 pages, finger 0 and baud 12 are all accepted.
    SimProgram sim({"--pages", "65536", "--finger", "0", "--baud", "12"});
    EXPECT_FALSE(sim.FirstLine().empty()) << sim.ErrorText();
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.WaitExit(1000ms), 0);
}

// A TCP connection to "tcp://127.0.0.1:PORT", or -1.
int ConnectTo(const std::string &url) {
    const std::size_t colon = url.rfind(':');
    if (url.rfind("tcp://127.0.0.1:", 0) != 0 || colon == std::string::npos) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return s;
    if (s >= 0) close(s);
    return -1;
}

// Sends `text` and reads up to `count` bytes back (fewer when the peer is silent for 2 s).
std::string Exchange(int s, const std::string &text, std::size_t count, char end = 0) {
    if (send(s, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
        return "";
    std::string got;
    timeval wait{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char c = 0;
    while (got.size() < count && recv(s, &c, 1, 0) == 1) {
        if (end != 0 && c == end) break;
        got.push_back(c);
    }
    return got;
}

// krt-sim --tcp with a control line on a TCP port of its own and a paced line: what `krt sim`
// runs on Windows, where there are no pseudo-terminals.
TEST(SimProgram, OverTcpItServesAControlLineAndPacesTheLine) {
    SimProgram sim({"--tcp", "127.0.0.1:0", "--control", "127.0.0.1:0", "--pace", "--baud", "1",
                    "--finger", "0"});
    const std::string url = sim.FirstLine();
    const std::string controlUrl = sim.FirstLine();
    ASSERT_EQ(url.rfind("tcp://127.0.0.1:", 0), 0u) << url << sim.ErrorText();
    ASSERT_EQ(controlUrl.rfind("tcp://127.0.0.1:", 0), 0u) << controlUrl;
    const int control = ConnectTo(controlUrl);
    const int line = ConnectTo(url);
    ASSERT_GE(control, 0);
    ASSERT_GE(line, 0);
    const std::string capture = [] {
        const Bytes frame = EncodeFrame(0xFFFFFFFF, 0x01, {0x01});
        return std::string(frame.begin(), frame.end());
    }();
    // A capture's reply is 12 bytes; its confirmation code is byte 9.
    const std::string none = Exchange(line, capture, 12);
    ASSERT_EQ(none.size(), 12u);
    EXPECT_EQ(none[9], 2) << "no finger on the sensor at the start";
    struct Case {
        const char *line;
        const char *reply;
    };
    const Case cases[] = {
        {"ping", "ok"},
        {"finger 3", "ok"},
        {"pages", "ok"},
        {"clear-records", "ok"},
        {"fault-all nonsense", "error bad fault: nonsense"},
        // A TCP port is open to every program of the machine: no reset (it may remove a file).
        {"reset store=lib fresh-store=1", "error reset is not served on a TCP control line"},
        {"jump", "error unknown command: jump"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Exchange(control, std::string(c.line) + "\n", 4096, '\n'), c.reply) << c.line;
    // 24 bytes cross a 9600-baud line in 27.5 ms.
    const auto start = Clock::now();
    const std::string placed = Exchange(line, capture, 12);
    EXPECT_GE(Clock::now() - start, 25ms);
    ASSERT_EQ(placed.size(), 12u);
    EXPECT_EQ(placed[9], 0) << "finger 3 placed over the control line";
    close(line);
    close(control);
    kill(sim.pid(), SIGTERM);
    EXPECT_EQ(sim.WaitExit(1000ms), 0);

    // A link names a pseudo-terminal, which --tcp has not; the control line is an address.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--tcp", "127.0.0.1:0", "--link", "/tmp/x"},
          std::vector<std::string>{"--tcp", "127.0.0.1:0", "--control", "/tmp/control"}}) {
        SimProgram refused(args);
        EXPECT_EQ(refused.FirstLine(), "") << args[2];
        EXPECT_EQ(refused.WaitExit(1000ms), 2) << args[2];
    }
}

TEST(SimProgram, VersionAndManualPage) {
    SimProgram version({"--version"});
    EXPECT_EQ(version.FirstLine(), std::string("krt-sim ") + KRT_SIM_VERSION);
    EXPECT_EQ(version.WaitExit(1000ms), 0);

    SimProgram man({"--man-page"});
    // rfind with position 0 tries only the start of the line, so this is a test for a prefix.
    EXPECT_EQ(man.FirstLine().rfind(".TH KRT-SIM 1", 0), 0u);
    // The page is read to its end before waiting for the exit: a program with more output than the
    // pipe holds cannot finish until someone reads it.
    const std::string page = man.Rest();
    EXPECT_EQ(man.WaitExit(1000ms), 0);
    // The page writes the hyphens of its options as \-, so they are looked for in that form.
    for (const char *part : {".SH SYNOPSIS", ".SH OPTIONS", "\\-\\-store", "\\-\\-force",
                             "\\-\\-control", ".SH \"EXIT STATUS\""})
        EXPECT_NE(page.find(part), std::string::npos) << part;
    const std::filesystem::path installed = KRT_SIM_MAN_PAGE;
    EXPECT_TRUE(std::filesystem::exists(installed)) << installed;
}

// A second simulator does not take the link of one that is running, unless forced; the link
// of one that has gone is taken at once.
TEST(SimProgram, TheLinkOfARunningSimulatorIsNotTakenWithoutForce) {
    const std::string link = ::testing::TempDir() + "krt-sim-link-" + std::to_string(getpid());
    std::filesystem::remove(link);
    SimProgram first({"--link", link});
    // Waiting for the first line makes sure that the first simulator is up before the second one
    // tries for its link.
    const std::string firstSlave = first.FirstLine();
    ASSERT_FALSE(firstSlave.empty()) << first.ErrorText();
    {
        SimProgram second({"--link", link});
        EXPECT_EQ(second.FirstLine(), "");
        EXPECT_EQ(second.WaitExit(1000ms), 1);
        EXPECT_NE(second.ErrorText().find("in use"), std::string::npos);
        // The refused start must leave the link pointing at the first simulator.
        EXPECT_EQ(std::filesystem::read_symlink(link), firstSlave);
    }
    {
        SimProgram forced({"--link", link, "--force"});
        const std::string slave = forced.FirstLine();
        ASSERT_FALSE(slave.empty()) << forced.ErrorText();
        // The first simulator is still running, yet the link now leads to the forced one.
        EXPECT_EQ(std::filesystem::read_symlink(link), slave);
        kill(forced.pid(), SIGTERM);
        EXPECT_EQ(forced.WaitExit(1000ms), 0);
    }
    // Losing its link to another simulator must not keep the first one from ending in good order.
    kill(first.pid(), SIGTERM);
    EXPECT_EQ(first.WaitExit(1000ms), 0);
    // A link left by a simulator that was killed points at nothing: it is replaced.
    std::filesystem::remove(link);
    std::filesystem::create_symlink("/dev/pts/999999", link);
    // No --force this time: a link whose target is gone needs none.
    SimProgram after({"--link", link});
    const std::string slave = after.FirstLine();
    ASSERT_FALSE(slave.empty()) << after.ErrorText();
    EXPECT_EQ(std::filesystem::read_symlink(link), slave);
    kill(after.pid(), SIGTERM);
    EXPECT_EQ(after.WaitExit(1000ms), 0);
    std::filesystem::remove(link);
}

}  // namespace
}  // namespace krt::sim
