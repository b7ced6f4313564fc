// SPDX-License-Identifier: MIT
// Figures of the serial exchange against the simulator over a pseudo-terminal, in one run:
//  1. the median round trip of a command exchange through the library (KRTVfyPwd, which costs
//     the simulated module nothing, unlike a capture that synthesises an image);
//  2. the median of a minimal raw loop that writes the same 16 command bytes and reads the
//     12 reply bytes, against the same simulator — the floor any serial client pays;
//  3. the CPU time the process spends while the library waits 10 s for a late answer;
//  4. the latency of KRTCancel: from the call of KRTCancel on another thread to the return of
//     a KRTGetImage that waits for a module that does not answer, median and maximum over
//     100 cancels.
//
//   krt-bench-exchange [rounds] [late-ms] [cancels]
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "krt.h"
#include "pty_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

double ProcessCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Writes the password command and reads its 12-byte acknowledgement, nothing else.
bool RawRoundTrip(int fd) {
    static const unsigned char command[16] = {0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00,
                                              0x07, 0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1B};
    if (write(fd, command, sizeof command) != static_cast<ssize_t>(sizeof command)) return false;
    unsigned char reply[12];
    std::size_t got = 0;
    while (got < sizeof reply) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return false;
        const ssize_t n = read(fd, reply + got, sizeof reply - got);
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::uint32_t lateMs =
        argc > 2 ? static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10)) : 10000;

    krt::sim::PtyServer sim;
    if (!sim.Start()) return 1;
    KRTSetComPortName(1, sim.SlavePath().c_str());
    DeviceHandle *handle = nullptr;
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 12, 0, 0) != 0) return 1;

    std::vector<double> library;
    for (int i = 0; i < rounds; ++i) {
        unsigned char password[4] = {0, 0, 0, 0};
        const auto start = Clock::now();
        if (KRTVfyPwd(handle, 0xFFFFFFFF, password) != 0) return 1;
        library.push_back(Micros(Clock::now() - start));
    }
    KRTCloseDeviceEx(handle);

    const int fd = open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return 1;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    std::vector<double> raw;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!RawRoundTrip(fd)) return 1;
        raw.push_back(Micros(Clock::now() - start));
    }
    close(fd);

    const double libraryMedian = Median(library);
    const double rawMedian = Median(raw);
    std::printf("round trip, library exchange (median of %d): %8.1f us\n", rounds, libraryMedian);
    std::printf("round trip, raw write/read loop (median):    %8.1f us\n", rawMedian);
    std::printf("ratio library / raw:                         %8.2f\n", libraryMedian / rawMedian);

    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 12, 0, 0) != 0) return 1;
    krt::sim::Fault late;
    late.kind = krt::sim::Fault::Kind::Late;
    late.delayMs = lateMs;
    sim.InjectFault(late);
    const double cpuBefore = ProcessCpuMs();
    const auto wallStart = Clock::now();
    const int result = KRTGetImage(handle, 0xFFFFFFFF);
    const double wallMs = Micros(Clock::now() - wallStart) / 1000.0;
    const double cpuMs = ProcessCpuMs() - cpuBefore;
    std::printf("late answer after %u ms: result %d, wall %.0f ms, CPU %.2f ms (%.3f%%)\n", lateMs,
                result, wallMs, cpuMs, 100.0 * cpuMs / wallMs);

    // Each round: a capture the module never answers, cancelled from another thread after a
    // while that varies, so that the cancel meets the wait at any point of a byte's read.
    const int cancels = argc > 3 ? std::atoi(argv[3]) : 100;
    std::vector<double> latency;
    bool cancelledAll = true;
    for (int i = 0; i < cancels; ++i) {
        krt::sim::Fault silence;
        silence.kind = krt::sim::Fault::Kind::Silence;
        sim.InjectFault(silence);
        std::atomic<long long> cancelledAt{0};
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + (i * 37) % 90));
            cancelledAt = Clock::now().time_since_epoch().count();
            KRTCancel(handle);
        });
        const int r = KRTGetImage(handle, 0xFFFFFFFF);
        const auto returned = Clock::now().time_since_epoch().count();
        canceller.join();
        if (r != KRT_ERR_CANCELLED) cancelledAll = false;
        latency.push_back(Micros(Clock::duration(returned - cancelledAt.load())));
    }
    KRTCloseDeviceEx(handle);
    sim.Stop();
    double worst = 0;
    for (double l : latency) worst = std::max(worst, l);
    if (cancels > 0)
        std::printf("cancel latency over %d cancels: median %.1f us, maximum %.1f us%s\n", cancels,
                    Median(latency), worst, cancelledAll ? "" : " (not every call gave -10)");
    return result == 0 && cpuMs < wallMs / 100.0 && cancelledAll ? 0 : 1;
}
