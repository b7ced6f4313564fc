// SPDX-License-Identifier: MIT
// Bulk transfers over the network link through real serial device servers (ser2net's raw and
// telnet(rfc2217) accepters, pyserial's RFC 2217 server), bridging to the simulator on a
// pseudo-terminal that paces bytes at the rate the server set on it (11 bits a byte), beside
// the wire's limit for the same bytes at that rate: the command, the acknowledgement and every
// data packet, and for an image download the 8 ms pauses of idle line it must leave after
// each data packet: the wire time of all its bytes plus those pauses. Packets of 128 bytes.
//
//   krt-bench-net-transfer [runs] [baud-multiplier]   (default: 3 runs; 6 and 12 in turn)
//
// Prints one table: server, operation, baud, median time, wire limit, ratio. A transfer faster
// than its limit (marked "below the limit") fails the run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "krt.h"
#include "net_peers.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;
using krt::test::PeerKind;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPacket = 128;
// What a packet carries around its content: 2 bytes of start code, 4 of address, 1 of packet type,
// 2 of length and 2 of checksum. A command of 12 bytes is this plus the instruction, one of 13 has
// a buffer number as well.
inline constexpr int kFrameOverhead = 11;
inline constexpr int kCommandUp = 13;
inline constexpr int kCommandImage = 12;
inline constexpr int kAck = 12;
inline constexpr int kTemplate = 512;
// Two pixels share a byte on the wire: 36864 bytes for 73728 pixels.
inline constexpr int kPackedImage = 256 * 288 / 2;
inline constexpr double kShortPauseMs = 8.0;

// Needs at least one value. An even count gives the upper of the two middle values; the copy taken
// by value leaves the caller's order alone.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Rounds up to whole packets and adds the framing of each: a template of 512 bytes is 4 packets
// and 556 bytes, a packed image 288 packets and 40032 bytes.
int DataWireBytes(int bytes) {
    const int packets = (bytes + kPacket - 1) / kPacket;
    return bytes + packets * kFrameOverhead;
}

// Eleven bits a byte, as the simulator paces them. A template transfer of 13 + 12 + 556 = 581
// bytes takes about 111 ms at 57600 baud.
double WireMs(int wireBytes, int baud) {
    return wireBytes * 11.0 * 1000.0 / baud;
}

struct Row {
    std::string server;
    const char *operation;
    int baud;
    double medianMs;
    double limitMs;
};

// Stops at the first failing run and then leaves `*median` untouched. `runs` must be at least 1,
// because Median cannot take an empty list.
bool Time(int runs, const std::function<bool()> &op, double *median) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!op()) return false;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    *median = Median(ms);
    return true;
}

// Polls the module's own count of finished downloads, so that a timed download ends when the
// module has the data and not when the library's call returns. The 50 microsecond sleep keeps the
// error small beside transfers of many milliseconds; after a minute it gives up.
bool AwaitDownloads(krt::test::Peer &peer, int count) {
    const auto giveUp = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < giveUp) {
        int done = 0;
        peer.WithModule([&](krt::sim::Module &m) { done = m.downloads(); });
        if (done >= count) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return false;
}

bool Measure(PeerKind kind, int multiplier, int runs, std::vector<Row> &rows) {
    const int baud = multiplier * 9600;
    krt::test::PeerOptions options;
    options.multiplier = multiplier;
    options.pace = true;
    std::string why;
    auto peer = krt::test::Peer::Start(kind, options, &why);
    if (peer == nullptr) {
        std::fprintf(stderr, "krt-bench-net-transfer: %s: %s\n", krt::test::PeerName(kind),
                     why.c_str());
        return false;
    }
    // The port name has to be set before the open, which looks up port 1 to find this server.
    KRTSetComPortName(1, peer->Url().c_str());
    DeviceHandle *handle = nullptr;
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, multiplier, 2, 0) != 0) return false;
    peer->WithModule([](krt::sim::Module &m) { m.SetImage(krt::sim::FingerImage(1, 1)); });
    const std::string server = krt::test::PeerName(kind);
    // The uploads fill these buffers and the downloads send the same content back, so the order of
    // the four measurements matters.
    Bytes tmpl(kTemplate);
    Bytes image(256 * 288);
    // Runs on across both download measurements, as the module's counter does: with 3 runs the
    // template waits for 1 to 3 and the image for 4 to 6.
    int downloads = 0;
    double ms = 0;
    bool ok = Time(
        runs,
        [&] {
            int length = 0;
            return KRTUpChar(handle, kAddress, 1, tmpl.data(), &length) == 0;
        },
        &ms);
    rows.push_back({server, "template upload", baud, ms,
                    WireMs(kCommandUp + kAck + DataWireBytes(kTemplate), baud)});
    // After a failure `ok` skips the remaining transfers. Their rows are still added with a stale
    // time, but main returns before printing any of them.
    ok = ok && Time(
                   runs,
                   [&] {
                       return KRTDownChar(handle, kAddress, 2, tmpl.data(), kTemplate) == 0 &&
                              AwaitDownloads(*peer, ++downloads);
                   },
                   &ms);
    rows.push_back({server, "template download", baud, ms,
                    WireMs(kCommandUp + kAck + DataWireBytes(kTemplate), baud)});
    ok = ok && Time(
                   runs,
                   [&] {
                       int size = 0;
                       return KRTUpImage(handle, kAddress, image.data(), &size) == 0;
                   },
                   &ms);
    rows.push_back({server, "image upload", baud, ms,
                    WireMs(kCommandImage + kAck + DataWireBytes(kPackedImage), baud)});
    ok = ok && Time(
                   runs,
                   [&] {
                       return KRTDownImage(handle, kAddress, image.data(), 256 * 288) == 0 &&
                              AwaitDownloads(*peer, ++downloads);
                   },
                   &ms);
    // One pause between neighbouring packets, none after the last: 288 packets make 287 pauses,
    // which add 2296 ms to the limit whatever the baud rate.
    const int pauses = kPackedImage / kPacket - 1;
    rows.push_back({server, "image download", baud, ms,
                    WireMs(kCommandImage + kAck + DataWireBytes(kPackedImage), baud) +
                        pauses * kShortPauseMs});
    KRTCloseDeviceEx(handle);
    KRTSetComPortName(1, nullptr);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<int> multipliers{6, 12};
    if (argc > 2) multipliers = {std::atoi(argv[2])};
    std::vector<Row> rows;
    for (PeerKind kind :
         {PeerKind::kSer2netRaw, PeerKind::kSer2netRfc2217, PeerKind::kPyserialRfc2217})
        for (const int multiplier : multipliers)
            if (!Measure(kind, multiplier, runs, rows)) {
                std::fprintf(stderr, "krt-bench-net-transfer: a transfer failed (%s, %d baud)\n",
                             krt::test::PeerName(kind), multiplier * 9600);
                return 1;
            }
    std::printf("%-16s %-18s %8s %12s %12s %7s\n", "server", "operation", "baud", "median ms",
                "wire ms", "ratio");
    bool belowLimit = false;
    for (const Row &r : rows) {
        const bool below = r.medianMs < r.limitMs;
        belowLimit = belowLimit || below;
        std::printf("%-16s %-18s %8d %12.1f %12.1f %7.3f%s\n", r.server.c_str(), r.operation,
                    r.baud, r.medianMs, r.limitMs, r.medianMs / r.limitMs,
                    below ? "  below the limit" : "");
    }
    if (belowLimit) {
        std::fprintf(stderr,
                     "krt-bench-net-transfer: a transfer was faster than the wire allows\n");
        return 1;
    }
    return 0;
}
