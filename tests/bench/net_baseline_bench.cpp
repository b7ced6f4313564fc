// SPDX-License-Identifier: MIT
// The network link beside plain socket clients that do the same against the same servers, in
// one run:
//  1. round trip of a password check (KRTVfyPwd) to the simulator's own TCP server, beside a
//     raw loop that writes the same 16 bytes and reads the 12 of the reply; at 9600 and at
//     115200 as the open's rate (the simulator's line is as fast as the socket);
//  2. N modules (default 64) behind TCP servers, one thread each: password checks per second
//     through the library beside raw loops, for a few seconds each;
//  3. a template download (command, acknowledgement, four 128-byte packets, up to the module
//     having taken it) at 921600 through ser2net (raw and telnet(rfc2217)) and pyserial's
//     RFC 2217 server, bridging to the simulator pacing its pseudo-terminal at that rate,
//     beside a raw client that sends the same bytes (Telnet-escaped, after setting the rate,
//     for the RFC 2217 servers) with no pacing of its own.
//
//   krt-bench-net-baseline [rounds] [modules] [seconds]   (default 2000, 64, 3)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "net_peers.h"
#include "tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using krt::test::PeerKind;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr std::uint8_t kIac = 255;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// A frame as the module's protocol has it: header, address, identifier, length, payload and
// the 16-bit sum of identifier, length and payload.
Bytes Frame(std::uint8_t pid, const Bytes &payload) {
    Bytes f = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, pid};
    const std::size_t length = payload.size() + 2;
    f.push_back(static_cast<std::uint8_t>(length >> 8));
    f.push_back(static_cast<std::uint8_t>(length));
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (std::size_t i = 6; i < f.size(); ++i) sum += f[i];
    f.push_back(static_cast<std::uint8_t>(sum >> 8));
    f.push_back(static_cast<std::uint8_t>(sum));
    return f;
}

const Bytes kVerify = Frame(0x01, {0x13, 0, 0, 0, 0});

// A plain client socket: connected, blocking, with the Nagle delay off.
int Connect(const std::string &url) {
    const std::size_t colon = url.rfind(':');
    const int port = std::atoi(url.c_str() + colon + 1);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool SendAll(int fd, const Bytes &bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until `count` data bytes have come (Telnet commands and escapes taken out when
// `telnet`), for at most 2 s. With `quickAck` each read is acknowledged at once, as a
// careful client does: a server with the Nagle delay on (ser2net) holds the rest of a reply
// back until then.
bool ReceiveData(int fd, std::size_t count, bool telnet, bool quickAck = false) {
    std::size_t got = 0;
    int state = 0;  // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
    std::uint8_t in[512];
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
        const ssize_t n = recv(fd, in, sizeof in, 0);
        if (n <= 0) return false;
        const int on = 1;
        if (quickAck) setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        for (ssize_t i = 0; i < n; ++i) {
            const std::uint8_t b = in[i];
            if (!telnet) {
                ++got;
            } else if (state == 0) {
                if (b == kIac)
                    state = 1;
                else
                    ++got;
            } else if (state == 1) {
                state = b == kIac ? 0 : (b == 250 ? 3 : (b >= 251 ? 2 : 0));
                if (b == kIac) ++got;
            } else if (state == 2) {
                state = 0;
            } else if (state == 3) {
                if (b == kIac) state = 4;
            } else {
                state = b == 240 ? 0 : 3;
            }
        }
    }
    return true;
}

Bytes Escaped(const Bytes &bytes) {
    Bytes out;
    for (const std::uint8_t b : bytes) {
        out.push_back(b);
        if (b == kIac) out.push_back(kIac);
    }
    return out;
}

// ---- 1. round trip ----

// The library's and the raw client's rounds alternate, each with a server of its own, so that
// a machine whose load changes meanwhile weighs on both alike.
void RoundTrip(int rounds, int multiplier) {
    krt::sim::TcpServer forLibrary;
    krt::sim::TcpServer forRaw;
    if (!forLibrary.Start() || !forRaw.Start()) return;
    KRTSetComPortName(1, forLibrary.Url().c_str());
    DeviceHandle *handle = nullptr;
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, multiplier, 2, 0) != 0) {
        std::fprintf(stderr, "krt-bench-net-baseline: the open failed\n");
        return;
    }
    KRTSetComPortName(1, nullptr);
    const int fd = Connect(forRaw.Url());
    std::vector<double> library;
    std::vector<double> raw;
    for (int i = 0; i < rounds && fd >= 0; ++i) {
        unsigned char password[4] = {0, 0, 0, 0};
        auto start = Clock::now();
        if (KRTVfyPwd(handle, kAddress, password) != 0) break;
        library.push_back(Micros(Clock::now() - start));
        start = Clock::now();
        if (!SendAll(fd, kVerify) || !ReceiveData(fd, 12, false)) break;
        raw.push_back(Micros(Clock::now() - start));
    }
    KRTCloseDeviceEx(handle);
    if (fd >= 0) close(fd);
    if (raw.size() != static_cast<std::size_t>(rounds)) {
        std::fprintf(stderr, "krt-bench-net-baseline: a round trip failed\n");
        return;
    }
    const double l = Median(library);
    const double r = Median(raw);
    std::printf("tcp:// round trip at %6d: library %8.1f us, raw %8.1f us, ratio %5.2f\n",
                multiplier * 9600, l, r, l / r);
}

// ---- 2. many modules ----

// Library and raw clients take turns in slices of 0.5 s, each with servers of their own.
void ManyModules(int modules, double seconds) {
    std::vector<std::unique_ptr<krt::sim::TcpServer>> servers;
    for (int i = 0; i < 2 * modules; ++i) {
        servers.push_back(std::make_unique<krt::sim::TcpServer>());
        if (!servers.back()->Start()) return;
    }
    std::vector<DeviceHandle *> handles;
    for (int i = 0; i < modules; ++i) {
        KRTSetComPortName(1, servers[static_cast<std::size_t>(i)]->Url().c_str());
        DeviceHandle *handle = nullptr;
        if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 12, 2, 0) != 0) return;
        handles.push_back(handle);
    }
    KRTSetComPortName(1, nullptr);
    std::vector<int> sockets;
    for (int i = 0; i < modules; ++i)
        sockets.push_back(Connect(servers[static_cast<std::size_t>(modules + i)]->Url()));
    // Commands of one slice of all threads together, and the slice's length.
    auto slice = [&](bool useLibrary, double *elapsed) {
        std::atomic<long> total{0};
        std::vector<std::thread> threads;
        const auto start = Clock::now();
        const auto until = start + std::chrono::milliseconds(500);
        for (int i = 0; i < modules; ++i)
            threads.emplace_back([&, i] {
                long n = 0;
                unsigned char password[4] = {0, 0, 0, 0};
                const int fd = sockets[static_cast<std::size_t>(i)];
                while (Clock::now() < until) {
                    const bool ok =
                        useLibrary ? KRTVfyPwd(handles[static_cast<std::size_t>(i)], kAddress,
                                               password) == 0
                                   : fd >= 0 && SendAll(fd, kVerify) && ReceiveData(fd, 12, false);
                    if (!ok) break;
                    ++n;
                }
                total += n;
            });
        for (std::thread &t : threads) t.join();
        *elapsed += std::chrono::duration<double>(Clock::now() - start).count();
        return total.load();
    };
    long libraryCommands = 0;
    long rawCommands = 0;
    double libraryS = 0;
    double rawS = 0;
    for (int turn = 0; turn < std::max(1, static_cast<int>(seconds / 0.5)); ++turn) {
        libraryCommands += slice(true, &libraryS);
        rawCommands += slice(false, &rawS);
    }
    for (DeviceHandle *handle : handles) KRTCloseDeviceEx(handle);
    for (const int fd : sockets)
        if (fd >= 0) close(fd);
    for (auto &server : servers) server->Stop();
    const double library = static_cast<double>(libraryCommands) / libraryS;
    const double raw = static_cast<double>(rawCommands) / rawS;
    std::printf(
        "%d modules over tcp://: library %8.0f commands/s, raw %8.0f commands/s, "
        "ratio %5.2f\n",
        modules, library, raw, library / raw);
}

// ---- 3. template download through serial device servers ----

bool AwaitDownloads(krt::test::Peer &peer, int count) {
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < giveUp) {
        int done = 0;
        peer.WithModule([&](krt::sim::Module &m) { done = m.downloads(); });
        if (done >= count) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

// Sets the server's line as the library would: 921600 (or `baud`), 8 data bits, no parity,
// two stop bits, binary both ways; waits for the rate's confirmation.
bool SetLine(int fd, std::uint32_t baud) {
    Bytes n = {kIac, 251, 0, kIac, 253, 0, kIac, 251, 3, kIac, 253, 3, kIac, 251, 44};
    auto sub = [&](std::uint8_t command, Bytes value) {
        n.insert(n.end(), {kIac, 250, 44, command});
        const Bytes v = Escaped(value);
        n.insert(n.end(), v.begin(), v.end());
        n.insert(n.end(), {kIac, 240});
    };
    sub(1, {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
            static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
    sub(2, {8});
    sub(3, {1});
    sub(4, {2});
    if (!SendAll(fd, n)) return false;
    // The confirmation of the stop size, the last one asked: IAC SB 44 104.
    const Bytes want = {kIac, 250, 44, 104};
    std::size_t matched = 0;
    const auto giveUp = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < giveUp) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::uint8_t in[256];
        const ssize_t got = recv(fd, in, sizeof in, 0);
        if (got <= 0) return false;
        for (ssize_t i = 0; i < got; ++i) {
            matched = in[i] == want[matched] ? matched + 1 : (in[i] == want[0] ? 1 : 0);
            if (matched == want.size()) return true;
        }
    }
    return false;
}

void Download(PeerKind kind, int runs) {
    const int multiplier = 96;  // 921600
    krt::test::PeerOptions options;
    options.multiplier = multiplier;
    options.pace = true;
    std::string why;
    auto peer = krt::test::Peer::Start(kind, options, &why);
    if (peer == nullptr) {
        std::fprintf(stderr, "krt-bench-net-baseline: %s: %s\n", krt::test::PeerName(kind),
                     why.c_str());
        return;
    }
    const bool telnet = krt::test::PeerSpeaksRfc2217(kind);
    Bytes tmpl(512);
    for (std::size_t i = 0; i < tmpl.size(); ++i) tmpl[i] = static_cast<std::uint8_t>(i * 13);
    int downloads = 0;

    KRTSetComPortName(1, peer->Url().c_str());
    DeviceHandle *handle = nullptr;
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, multiplier, 2, 0) != 0) {
        std::fprintf(stderr, "krt-bench-net-baseline: %s: the open failed\n",
                     krt::test::PeerName(kind));
        return;
    }
    std::vector<double> library;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (KRTDownChar(handle, kAddress, 1, tmpl.data(), 512) != 0 ||
            !AwaitDownloads(*peer, ++downloads))
            return;
        library.push_back(Micros(Clock::now() - start) / 1000.0);
    }
    KRTCloseDeviceEx(handle);
    KRTSetComPortName(1, nullptr);

    // The raw client: the command, its acknowledgement, and the four packets in one send.
    Bytes command = Frame(0x01, {0x09, 0x01});
    Bytes data;
    for (int p = 0; p < 4; ++p) {
        const Bytes payload(tmpl.begin() + p * 128, tmpl.begin() + (p + 1) * 128);
        const Bytes f = Frame(p == 3 ? 0x08 : 0x02, payload);
        data.insert(data.end(), f.begin(), f.end());
    }
    if (telnet) {
        command = Escaped(command);
        data = Escaped(data);
    }
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = Connect(peer->Url());
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0 || (telnet && !SetLine(fd, static_cast<std::uint32_t>(multiplier) * 9600u))) {
        std::fprintf(stderr, "krt-bench-net-baseline: %s: the raw client cannot connect\n",
                     krt::test::PeerName(kind));
        if (fd >= 0) close(fd);
        return;
    }
    std::vector<double> raw;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!SendAll(fd, command) || !ReceiveData(fd, 12, telnet, true) || !SendAll(fd, data) ||
            !AwaitDownloads(*peer, ++downloads))
            break;
        raw.push_back(Micros(Clock::now() - start) / 1000.0);
    }
    close(fd);
    if (raw.empty()) {
        std::fprintf(stderr, "krt-bench-net-baseline: %s: the raw client failed\n",
                     krt::test::PeerName(kind));
        return;
    }
    const double l = Median(library);
    const double r = Median(raw);
    std::printf("template download at 921600, %-16s: library %7.2f ms, raw %7.2f ms, ratio %5.3f\n",
                krt::test::PeerName(kind), l, r, l / r);
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    const int modules = argc > 2 ? std::max(1, std::atoi(argv[2])) : 64;
    const double seconds = argc > 3 ? std::max(0.1, std::atof(argv[3])) : 3;
    RoundTrip(rounds, 1);
    RoundTrip(rounds, 12);
    ManyModules(modules, seconds);
    for (PeerKind kind :
         {PeerKind::kSer2netRaw, PeerKind::kSer2netRfc2217, PeerKind::kPyserialRfc2217})
        Download(kind, std::max(3, rounds / 100));
    return 0;
}
