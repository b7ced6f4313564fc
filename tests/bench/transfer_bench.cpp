// SPDX-License-Identifier: MIT
// Bulk transfers against the simulator pacing at the port's baud rate (one start bit, eight
// data bits, two stop bits: 11 bit times a byte, in both directions), beside the wire's limit
// for the same bytes: the command, the acknowledgement and every data packet. An image
// download pauses 8 ms of idle line after each data packet has left the line, so its limit is
// the wire time of all its bytes plus those pauses. Packets of 128 bytes.
//
//   krt-bench-transfer [runs] [baud-multiplier]   (default: 6, 12, 96 and 100 in turn)
//
// Prints one table: operation, baud, median time, wire limit, ratio. A download is timed until
// the module has taken its last byte, not until the host's writes return (they land in the
// terminal's buffer at once). A second table takes each template download's time beyond the
// wire apart (Breakdown). No transfer can beat its limit: a run in which one does (a
// ratio below 1, marked "below the limit") fails, since it means bytes or pauses went missing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "krt.h"
#include "pty_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;
inline constexpr int kPacket = 128;
inline constexpr int kFrameOverhead = 11;
inline constexpr int kCommandUp = 13;  // frame of a one-parameter command (template)
inline constexpr int kCommandImage = 12;
inline constexpr int kAck = 12;
inline constexpr int kTemplate = 512;
inline constexpr int kPackedImage = 256 * 288 / 2;
inline constexpr double kShortPauseMs = 8.0;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Frames of `bytes` data cut into packets of kPacket.
int DataWireBytes(int bytes) {
    const int packets = (bytes + kPacket - 1) / kPacket;
    return bytes + packets * kFrameOverhead;
}

double WireMs(int wireBytes, int baud) {
    return wireBytes * 11.0 * 1000.0 / baud;
}

struct Row {
    const char *operation;
    int baud;
    double medianMs;
    double limitMs;
};

// A template download's time beyond the wire (median of the runs), taken apart:
// - toLine: from the call until its command's first byte reached the line (the library's
//   send path and the simulator's wake-up);
// - turnaround: the line idle while the acknowledgement came back, beyond the
//   acknowledgement's own wire time (the module's answer, the host's read of it and its
//   write of the first data packet);
// - between: the line idle between data packets;
// - tail: the rest, from the last byte on the line until the download was seen complete
//   (the module's handling of the end packet and the benchmark's polling for it).
struct Breakdown {
    int baud;
    double extraMs, toLineMs, turnaroundMs, betweenMs, tailMs;
};

double MsOf(std::chrono::nanoseconds d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Times `op` `runs` times; false when it failed.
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

// Waits until the module has completed `count` downloads; false after a minute without.
bool AwaitDownloads(krt::sim::PtyServer &sim, int count) {
    const auto give_up = Clock::now() + std::chrono::minutes(1);
    while (Clock::now() < give_up) {
        int done = 0;
        sim.WithModule([&](krt::sim::Module &m) { done = m.downloads(); });
        if (done >= count) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    std::fprintf(stderr, "krt-bench-transfer: the module did not complete download %d\n", count);
    return false;
}

bool Measure(int multiplier, int runs, std::vector<Row> &rows, std::vector<Breakdown> &breakdowns) {
    const int baud = multiplier * 9600;
    krt::sim::ServerOptions options;
    options.pace = true;
    krt::sim::PtyServer sim({}, options);
    if (!sim.Start()) return false;
    KRTSetComPortName(1, sim.SlavePath().c_str());
    DeviceHandle *handle = nullptr;
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, multiplier, 2, 0) != 0) return false;
    sim.WithModule([](krt::sim::Module &m) { m.SetImage(krt::sim::FingerImage(1, 1)); });

    Bytes tmpl(kTemplate);
    Bytes image(256 * 288);
    int downloads = 0;
    double ms = 0;
    bool ok = true;

    ok = ok && Time(
                   runs,
                   [&] {
                       int length = 0;
                       return KRTUpChar(handle, kAddress, 1, tmpl.data(), &length) == 0;
                   },
                   &ms);
    rows.push_back(
        {"template upload", baud, ms, WireMs(kCommandUp + kAck + DataWireBytes(kTemplate), baud)});

    // Each template download is also taken apart with the simulator's record of when the
    // line from the host was idle (see Breakdown).
    const double templateWireMs = WireMs(kCommandUp + kAck + DataWireBytes(kTemplate), baud);
    std::vector<double> toLine, turnaround, between, tail;
    ok = ok && Time(
                   runs,
                   [&] {
                       sim.ClearRecords();
                       const auto start = Clock::now();
                       if (KRTDownChar(handle, kAddress, 2, tmpl.data(), kTemplate) != 0)
                           return false;
                       AwaitDownloads(sim, ++downloads);
                       const auto end = Clock::now();
                       const auto gaps = sim.IdleGaps();
                       if (gaps.size() < 2) return true;
                       const double sendMs = std::max(0.0, MsBetween(start, gaps[0].to));
                       const double turnMs = MsOf(gaps[1].length()) - WireMs(kAck, baud);
                       double betweenMs = 0;
                       for (std::size_t i = 2; i < gaps.size(); ++i)
                           betweenMs += MsOf(gaps[i].length());
                       toLine.push_back(sendMs);
                       turnaround.push_back(turnMs);
                       between.push_back(betweenMs);
                       tail.push_back(MsBetween(start, end) - templateWireMs - sendMs - turnMs -
                                      betweenMs);
                       return true;
                   },
                   &ms);
    rows.push_back({"template download", baud, ms, templateWireMs});
    if (!toLine.empty())
        breakdowns.push_back({baud, ms - templateWireMs, Median(toLine), Median(turnaround),
                              Median(between), Median(tail)});

    const int imageRuns = std::max(1, baud < 100000 ? runs / 3 : runs);
    ok = ok && Time(
                   imageRuns,
                   [&] {
                       int size = 0;
                       return KRTUpImage(handle, kAddress, image.data(), &size) == 0;
                   },
                   &ms);
    rows.push_back({"image upload", baud, ms,
                    WireMs(kCommandImage + kAck + DataWireBytes(kPackedImage), baud)});

    ok = ok && Time(
                   imageRuns,
                   [&] {
                       if (KRTDownImage(handle, kAddress, image.data(), 256 * 288) != 0)
                           return false;
                       AwaitDownloads(sim, ++downloads);
                       return true;
                   },
                   &ms);
    const int paused = kPackedImage / kPacket - 1;  // every data packet before the end packet
    rows.push_back({"image download", baud, ms,
                    WireMs(kCommandImage + kAck + DataWireBytes(kPackedImage), baud) +
                        paused * kShortPauseMs});

    KRTCloseDeviceEx(handle);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::vector<Row> rows;
    std::vector<Breakdown> breakdowns;
    std::vector<int> multipliers{6, 12, 96, 100};
    if (argc > 2) multipliers = {std::atoi(argv[2])};
    for (const int multiplier : multipliers) {
        if (!Measure(multiplier, runs, rows, breakdowns)) {
            std::fprintf(stderr, "krt-bench-transfer: a transfer failed at %d baud\n",
                         multiplier * 9600);
            return 1;
        }
    }
    std::printf("%-18s %8s %12s %12s %7s\n", "operation", "baud", "median ms", "wire ms", "ratio");
    bool belowLimit = false;
    for (const Row &r : rows) {
        const bool below = r.medianMs < r.limitMs;
        belowLimit = belowLimit || below;
        std::printf("%-18s %8d %12.1f %12.1f %7.3f%s\n", r.operation, r.baud, r.medianMs, r.limitMs,
                    r.medianMs / r.limitMs, below ? "  below the limit" : "");
    }
    std::printf("\ntemplate download beyond the wire, ms (median): where it goes\n");
    std::printf("%8s %8s %8s %11s %8s %8s\n", "baud", "extra", "to line", "turnaround", "between",
                "tail");
    for (const Breakdown &b : breakdowns)
        std::printf("%8d %8.3f %8.3f %11.3f %8.3f %8.3f\n", b.baud, b.extraMs, b.toLineMs,
                    b.turnaroundMs, b.betweenMs, b.tailMs);
    if (belowLimit) {
        std::fprintf(stderr, "krt-bench-transfer: a transfer was faster than the wire allows\n");
        return 1;
    }
    return 0;
}
