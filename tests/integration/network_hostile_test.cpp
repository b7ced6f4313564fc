// SPDX-License-Identifier: MIT
// The network link against servers that misbehave, raw sockets each: floods of Telnet
// commands, of data and of random bytes, a subnegotiation that never closes, a storm of
// option requests, a server that stops reading, one that closes the connection at once, and
// Telnet commands cut at the end of a send. From the first byte they hit the open; after a
// healthy open they hit the next command. Each row: the call ends within its stated bound,
// KRTCancel ends the next one within 100 ms, and memory stays bounded. Then the storm under
// an address-space limit in a child process, and an open whose name server never answers, in
// a private network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"

namespace krt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPort = 6;  // the COM port number mapped to the server
inline constexpr std::uint8_t kIac = 255;
inline constexpr std::uint8_t kSb = 250;
inline constexpr std::uint8_t kSe = 240;
inline constexpr std::uint8_t kNop = 241;
inline constexpr std::uint8_t kDo = 253;
inline constexpr std::uint8_t kComPort = 44;
// An acknowledgement with confirmation code 0, as the module frames it.
const Bytes kAck = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00, 0x03, 0x00, 0x00, 0x0A};

long MsSince(Clock::time_point since) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

enum class Mode {
    kNopFlood,        // IAC NOP without end
    kDataFlood,       // data bytes without end, never a frame
    kRandomBytes,     // random bytes without end (Telnet commands and frame starts among them)
    kUnterminatedSb,  // IAC SB COM-PORT and then data for ever, never IAC SE
    kDoStorm,         // IAC DO 99 without end, reading nothing
    kStopsReading,    // reads nothing more, but sends an acknowledgement every 2 ms
    kCloseAfterAccept,
    kHalfIac,   // a lone IAC at the end of a send, then silence
    kSplitIac,  // healthy, but every 0xFF of its replies cut after the IAC, 30 ms apart
};

// A TCP server on 127.0.0.1 (port 0) that takes one connection after the other. Before it
// turns hostile it is a serial device server with a module that answers every frame with
// kAck, and over Telnet confirms every COM-port-control request.
class HostileServer {
public:
    HostileServer(Mode mode, bool rfc2217, bool fromFirstByte)
        : mode_(mode), rfc2217_(rfc2217), fromFirstByte_(fromFirstByte) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer, so that a server that stops reading is felt soon.
        const int small = 1;  // the system makes it its least, about 2 KiB
        setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 4);
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        url_ = std::string(rfc2217 ? "rfc2217://" : "tcp://") +
               "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileServer() {
        if (write(stop_[1], "x", 1) != 1) std::abort();
        thread_.join();
        close(stop_[0]);
        close(stop_[1]);
        close(listener_);
    }
    HostileServer(const HostileServer &) = delete;
    HostileServer &operator=(const HostileServer &) = delete;

    const std::string &Url() const { return url_; }

private:
    void Serve() {
        for (;;) {
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if ((p[1].revents & POLLIN) != 0) return;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) continue;
            const bool stopped = Connection(fd);
            close(fd);
            if (stopped) return;
        }
    }

    // Serves one connection until the client closes it (false) or the server stops (true).
    // Its buffers are reused, not made anew for every block of a flood, so that the test's
    // own allocations do not show as memory the client took.
    bool Connection(int fd) {
        bool hostile = fromFirstByte_;
        std::mt19937 random(29);
        Bytes pending;  // what is to be sent, in order, from sentAt on
        pending.reserve(65536 + 16);
        std::size_t sentAt = 0;
        Bytes frame;     // the data bytes of the frame being received
        Bytes sub;       // a subnegotiation being received
        int telnet = 0;  // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
        bool prefixSent = false;
        auto lastAck = Clock::now();
        for (;;) {
            if (sentAt == pending.size()) {
                pending.clear();
                sentAt = 0;
            }
            if (hostile && mode_ == Mode::kCloseAfterAccept && pending.empty()) return false;
            // A flood never pauses: a client that finds no gap in it must still see its
            // deadline. (The server's own thread sleeps in poll while the client's buffers
            // are full.)
            if (hostile && pending.empty()) {
                switch (mode_) {
                    case Mode::kNopFlood:
                        for (int i = 0; i < 32768; ++i) pending.insert(pending.end(), {kIac, kNop});
                        break;
                    case Mode::kDataFlood:
                        pending.assign(65536, 0x55);
                        break;
                    case Mode::kRandomBytes:
                        for (int i = 0; i < 65536; ++i)
                            pending.push_back(static_cast<std::uint8_t>(random()));
                        break;
                    case Mode::kUnterminatedSb:
                        if (!prefixSent) pending = {kIac, kSb, kComPort, 101};
                        prefixSent = true;
                        pending.resize(pending.size() + 65536, 0x11);
                        break;
                    case Mode::kDoStorm:
                        for (int i = 0; i < 21845; ++i)
                            pending.insert(pending.end(), {kIac, kDo, 99});
                        break;
                    case Mode::kStopsReading:
                        if (MsSince(lastAck) >= 2) {
                            Append(pending, kAck);
                            lastAck = Clock::now();
                        }
                        break;
                    case Mode::kHalfIac:
                        if (!prefixSent) pending = {kIac};
                        prefixSent = true;
                        break;
                    default:
                        break;
                }
            }
            const bool idle = sentAt == pending.size();
            const bool reads =
                !hostile || (mode_ != Mode::kDoStorm && mode_ != Mode::kStopsReading);
            pollfd p[2] = {{fd, static_cast<short>((reads ? POLLIN : 0) | (idle ? 0 : POLLOUT)), 0},
                           {stop_[0], POLLIN, 0}};
            const int waitMs = hostile && mode_ == Mode::kStopsReading ? 2 : 50;
            if (poll(p, 2, waitMs) < 0) continue;
            if ((p[1].revents & POLLIN) != 0) return true;
            if ((p[0].revents & POLLOUT) != 0 && !idle) {
                std::size_t end = pending.size();
                // A reply cut after the first half of an escaped 0xFF, the rest a little later.
                bool cut = false;
                if (mode_ == Mode::kSplitIac) {
                    for (std::size_t i = sentAt; i + 1 < pending.size(); ++i)
                        if (pending[i] == kIac && pending[i + 1] == kIac) {
                            end = i + 1;
                            cut = true;
                            break;
                        }
                }
                const ssize_t n =
                    send(fd, pending.data() + sentAt, end - sentAt, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && errno != EAGAIN) return false;
                if (n > 0) sentAt += static_cast<std::size_t>(n);
                if (cut && sentAt == end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && reads) {
                std::uint8_t in[4096];
                const ssize_t n = recv(fd, in, sizeof in, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
                for (ssize_t i = 0; i < n && !hostile; ++i) {
                    const std::uint8_t b = in[i];
                    if (!rfc2217_) {
                        frame.push_back(b);
                    } else if (telnet == 0) {
                        if (b == kIac)
                            telnet = 1;
                        else
                            frame.push_back(b);
                    } else if (telnet == 1) {
                        if (b == kIac) {
                            frame.push_back(b);
                            telnet = 0;
                        } else if (b == kSb) {
                            sub.clear();
                            telnet = 3;
                        } else {
                            telnet = b >= 251 ? 2 : 0;
                        }
                    } else if (telnet == 2) {
                        telnet = 0;
                    } else if (telnet == 3) {
                        if (b == kIac)
                            telnet = 4;
                        else
                            sub.push_back(b);
                    } else {
                        if (b == kSe) {
                            // Confirms a COM-port-control request with the value it asked.
                            if (sub.size() >= 2 && sub[0] == kComPort) {
                                sub[1] = static_cast<std::uint8_t>(sub[1] + 100);
                                pending.insert(pending.end(), {kIac, kSb});
                                Append(pending, sub);
                                pending.insert(pending.end(), {kIac, kSe});
                            }
                            telnet = 0;
                        } else {
                            sub.push_back(b);
                            telnet = 3;
                        }
                    }
                    // A whole frame is answered; after the open's one the server turns.
                    while (frame.size() >= 2 && (frame[0] != 0xEF || frame[1] != 0x01))
                        frame.erase(frame.begin());
                    if (frame.size() >= 9 && frame.size() >= 9u + (frame[7] << 8 | frame[8])) {
                        frame.clear();
                        Append(pending, kAck);
                        hostile = mode_ != Mode::kSplitIac;
                    }
                }
            }
        }
    }

    // Appends `bytes` to `out`, escaped over Telnet.
    void Append(Bytes &out, const Bytes &bytes) const {
        for (const std::uint8_t b : bytes) {
            out.push_back(b);
            if (rfc2217_ && b == kIac) out.push_back(kIac);
        }
    }

    Mode mode_;
    bool rfc2217_;
    bool fromFirstByte_;
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::string url_;
    std::thread thread_;
};

// Resident memory of this process, in KiB.
long ResidentKiB() {
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    long size = 0;
    long resident = 0;
    if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    std::fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What the open's own bound adds up to for a server on this machine (connecting takes no
// time here): per attempt the settings' confirmation (3 s, RFC 2217 only) and the password
// check's reply (1 s, twice when a header arrives, and one read of 100 ms); two attempts.
long OpenBoundMs(bool rfc2217) {
    return 2 * ((rfc2217 ? 3000 : 0) + 2100);
}

enum class Call {
    kOpenFails,       // the open itself meets the server: it fails within its bound
    kVerifyFails,     // after a healthy open, KRTVfyPwd: fails within 2.1 s
    kVerifySucceeds,  // after a healthy open, KRTVfyPwd: succeeds
    kDownloads,       // after a healthy open, template downloads for 1.5 s, each ended soon
};

struct HostileCase {
    const char *name;
    Mode mode;
    bool rfc2217;
    Call call;
    bool cancellable;  // a call after it can be left waiting, and so cancelled
};

std::string CaseName(const ::testing::TestParamInfo<HostileCase> &info) {
    return info.param.name;
}

class HostileNetwork : public ::testing::TestWithParam<HostileCase> {
protected:
    void TearDown() override {
        if (handle_ != nullptr) KRTCloseDeviceEx(handle_);
        KRTSetComPortName(kPort, nullptr);
    }
    DeviceHandle *handle_ = nullptr;
};

TEST_P(HostileNetwork, EveryCallEndsInItsBoundAndAtTheCancel) {
    const HostileCase &c = GetParam();
    const long residentBefore = ResidentKiB();
    HostileServer server(c.mode, c.rfc2217, c.call == Call::kOpenFails);
    ASSERT_EQ(KRTSetComPortName(kPort, server.Url().c_str()), 0);
    // 57600 baud: a download takes about 0.1 s on the wire.
    const int multiplier = 6;
    auto start = Clock::now();
    const int opened = KRTOpenDeviceEx(&handle_, DEVICE_COM, kPort, multiplier, 2, 0);
    long elapsed = MsSince(start);
    if (c.call == Call::kOpenFails) {
        EXPECT_NE(opened, 0);
        EXPECT_LT(elapsed, OpenBoundMs(c.rfc2217) + 500) << server.Url();
        EXPECT_LT(ResidentKiB() - residentBefore, 64 * 1024);
        return;
    }
    ASSERT_EQ(opened, 0) << "the server is healthy until the open is done";

    if (c.call == Call::kDownloads) {
        // Downloads go on while the server's buffers fill and the system reports more and
        // more bytes unsent: none waits on them beyond a write time-out.
        Bytes tmpl(512, 0x5A);
        long worst = 0;
        int downloads = 0;
        const auto until = Clock::now() + std::chrono::milliseconds(2000);
        while (Clock::now() < until) {
            start = Clock::now();
            KRTDownChar(handle_, kAddress, 1, tmpl.data(), 512);
            worst = std::max(worst, MsSince(start));
            ++downloads;
        }
        // The wire time of a download at 57600 (about 0.1 s), a write time-out (0.1 s) for each
        // of its five frames, and some room.
        EXPECT_LT(worst, 800) << "a write waited on bytes the server does not read (" << downloads
                              << " downloads)";
    } else {
        unsigned char password[4] = {0, 0, 0, 0};
        start = Clock::now();
        const int verified = KRTVfyPwd(handle_, kAddress, password);
        elapsed = MsSince(start);
        if (c.call == Call::kVerifySucceeds)
            EXPECT_EQ(verified, 0);
        else
            EXPECT_NE(verified, 0);
        EXPECT_LT(elapsed, 2100 + 400);
    }

    if (c.cancellable) {
        std::atomic<long> raisedAtMs{-1};
        const auto callStart = Clock::now();
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            raisedAtMs = MsSince(callStart);
            KRTCancel(handle_);
        });
        const int captured = KRTGetImage(handle_, kAddress);
        const long endedAtMs = MsSince(callStart);
        canceller.join();
        // It fails before the cancel (random bytes may make a frame that fails), or ends
        // because of it, within 100 ms.
        EXPECT_NE(captured, 0);
        if (endedAtMs >= raisedAtMs) {
            EXPECT_EQ(captured, KRT_ERR_CANCELLED);
        }
        EXPECT_LE(endedAtMs - raisedAtMs, 100) << "the cancel came at " << raisedAtMs << " ms";
    }
    EXPECT_LT(ResidentKiB() - residentBefore, 64 * 1024);
}

const HostileCase kCases[] = {
    {"NopFloodInTheOpen", Mode::kNopFlood, true, Call::kOpenFails, false},
    {"RandomBytesInTheOpen", Mode::kRandomBytes, true, Call::kOpenFails, false},
    {"RawDataFloodInTheOpen", Mode::kDataFlood, false, Call::kOpenFails, false},
    {"CloseAfterAccept", Mode::kCloseAfterAccept, true, Call::kOpenFails, false},
    {"NopFlood", Mode::kNopFlood, true, Call::kVerifyFails, true},
    {"DataFlood", Mode::kDataFlood, true, Call::kVerifyFails, true},
    {"RawDataFlood", Mode::kDataFlood, false, Call::kVerifyFails, true},
    {"RandomBytes", Mode::kRandomBytes, true, Call::kVerifyFails, true},
    {"UnterminatedSubnegotiation", Mode::kUnterminatedSb, true, Call::kVerifyFails, true},
    {"DoStorm", Mode::kDoStorm, true, Call::kVerifyFails, true},
    {"StopsReading", Mode::kStopsReading, true, Call::kDownloads, false},
    {"RawStopsReading", Mode::kStopsReading, false, Call::kDownloads, false},
    {"CloseInSession", Mode::kCloseAfterAccept, true, Call::kVerifyFails, false},
    {"HalfAnIacAtTheEnd", Mode::kHalfIac, true, Call::kVerifyFails, true},
    {"EscapesCutBetweenSends", Mode::kSplitIac, true, Call::kVerifySucceeds, false},
};

INSTANTIATE_TEST_SUITE_P(Servers, HostileNetwork, ::testing::ValuesIn(kCases), CaseName);

#if defined(__SANITIZE_ADDRESS__)
#define KRT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRT_ASAN 1
#endif
#endif

// The storm once more, in a child whose address space is limited to 256 MiB more than it
// has: a client that queued an answer to every request would run out of memory and abort.
TEST(HostileNetworkMemory, ADoStormFitsInALimitedAddressSpace) {
#ifdef KRT_ASAN
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit allows";
#else
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t limit =
            static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256u << 20);
        const rlimit r{limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &r) != 0) _exit(3);
        HostileServer server(Mode::kDoStorm, true, false);
        KRTSetComPortName(kPort, server.Url().c_str());
        DeviceHandle *handle = nullptr;
        if (KRTOpenDeviceEx(&handle, DEVICE_COM, kPort, 12, 2, 0) != 0) _exit(4);
        unsigned char password[4] = {0, 0, 0, 0};
        for (int i = 0; i < 2; ++i)
            if (KRTVfyPwd(handle, kAddress, password) == 0) _exit(5);
        KRTCloseDeviceEx(handle);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// An open of a name whose name server never answers ends within the open's own limit, and
// says it was the name. In a child, in network and mount namespaces of its own: a name
// server on 127.0.0.1 that reads and never answers, named in a resolv.conf mounted over the
// system's. Needs root (unshare); skipped without.
TEST(HostileNetworkResolver, ANameServerThatNeverAnswersEndsTheOpenInTime) {
    char directory[] = "/tmp/krt-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(directory), nullptr);
    const std::string conf = std::string(directory) + "/resolv.conf";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        auto report = [&](int code, const std::string &text) {
            if (write(pipeFds[1], text.data(), text.size()) < 0) code = 9;
            _exit(code);
        };
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) report(77, "unshare: no namespaces here");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            report(77, "mount: cannot make / private");
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq up{};
        std::strcpy(up.ifr_name, "lo");
        if (ioctl(s, SIOCGIFFLAGS, &up) != 0) report(77, "no loopback device");
        up.ifr_flags = static_cast<short>(up.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &up) != 0) report(77, "cannot bring up the loopback device");
        sockaddr_in dns{};
        dns.sin_family = AF_INET;
        dns.sin_port = htons(53);
        dns.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(s, reinterpret_cast<sockaddr *>(&dns), sizeof dns) != 0)
            report(77, "cannot bind the silent name server");
        FILE *f = std::fopen(conf.c_str(), "w");
        if (f == nullptr) report(8, "cannot write resolv.conf");
        std::fputs("nameserver 127.0.0.1\noptions timeout:10 attempts:2\n", f);
        std::fclose(f);
        if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            report(77, "cannot mount over /etc/resolv.conf");
        KRTSetComPortName(kPort, "tcp://krt-module.example:2000");
        DeviceHandle *handle = nullptr;
        const auto start = Clock::now();
        const int opened = KRTOpenDeviceEx(&handle, DEVICE_COM, kPort, 12, 2, 0);
        const long elapsed = MsSince(start);
        char text[256] = {};
        KRTGetLastOsError(text, sizeof text);
        const std::string said =
            "open " + std::to_string(opened) + " after " + std::to_string(elapsed) + " ms: " + text;
        // Each of the open's two attempts gives the name and the connection 3 s.
        if (opened != -1 || elapsed > 2 * 3000 + 500 || elapsed < 2 * 3000 - 200) report(1, said);
        if (std::strstr(text, "name resolution") == nullptr) report(2, said);
        report(0, said);
    }
    close(pipeFds[1]);
    char said[512] = {};
    const ssize_t n = read(pipeFds[0], said, sizeof said - 1);
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    unlink(conf.c_str());
    rmdir(directory);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << said;
    EXPECT_EQ(WEXITSTATUS(status), 0) << (n > 0 ? said : "");
}

}  // namespace
}  // namespace krt::test
