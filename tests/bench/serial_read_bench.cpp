// SPDX-License-Identifier: MIT
// How fast the platform layer's one-byte serial reads take in a stream over a
// pseudo-terminal: a writer thread sends `bytes` bytes on the master side, paced at `baud`
// (11 bits a byte: start, eight data, two stop) or as fast as it can (baud 0), while this
// thread reads them one byte per call as the serial link does. Prints the elapsed time, its
// ratio to the wire time, and the processor time of the reading thread.
//
//   krt-bench-serial-read [bytes] [baud] [rounds]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
using krt::platform::Native;
using krt::platform::OsHandle;

double ThreadCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

void Write(int master, std::size_t bytes, unsigned baud) {
    std::vector<unsigned char> data(bytes);
    for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<unsigned char>(i * 7);
    if (baud == 0) {
        std::size_t done = 0;
        while (done < bytes) {
            const ssize_t n = write(master, data.data() + done, bytes - done);
            if (n > 0) done += static_cast<std::size_t>(n);
        }
        return;
    }
    // Bursts of what the wire carries in each millisecond, as a UART's FIFO delivers them.
    const double perMs = baud / 11.0 / 1000.0;
    const auto start = Clock::now();
    std::size_t done = 0;
    for (int ms = 1; done < bytes; ++ms) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        const auto due = std::min(bytes, static_cast<std::size_t>(perMs * ms));
        while (done < due) {
            const ssize_t n = write(master, data.data() + done, due - done);
            if (n > 0) done += static_cast<std::size_t>(n);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 36864;
    const unsigned baud =
        argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 921600;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return 1;
    const std::string path = ptsname(master);
    const OsHandle port = Native().SerialOpen(path.c_str());
    if (!krt::platform::IsOpen(port)) return 1;
    krt::platform::SerialState state;
    Native().SerialGetState(port, &state);
    state.baudRate = baud == 0 ? 921600 : baud;
    Native().SerialSetState(port, state);
    Native().SerialSetTimeouts(port, krt::platform::SerialTimeouts{0, 100, 0, 0, 100});

    const double wireMs = baud == 0 ? 0.0 : bytes * 11.0 * 1000.0 / baud;
    std::printf("%zu bytes, baud %u, wire time %.1f ms\n", bytes, baud, wireMs);
    for (int round = 0; round < rounds; ++round) {
        Native().SerialPurge(port, krt::platform::kPurgeRxClear);
        const double cpu0 = ThreadCpuMs();
        const auto start = Clock::now();
        std::thread writer(Write, master, bytes, baud);
        std::size_t got = 0;
        while (got < bytes) {
            std::uint8_t byte = 0;
            std::uint32_t count = 0;
            if (!Native().SerialReadByte(port, &byte, &count)) break;
            if (count == 0) break;  // a 100 ms gap: the stream stalled
            ++got;
        }
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        const double cpu = ThreadCpuMs() - cpu0;
        writer.join();
        std::printf("  read %zu bytes in %.1f ms (%.3f of the wire time), reader cpu %.1f ms\n",
                    got, ms, wireMs > 0 ? ms / wireMs : 0.0, cpu);
    }
    Native().CloseHandle(port);
    close(master);
    return 0;
}
