// SPDX-License-Identifier: MIT
// Many modules over TCP from one process: N simulated modules, each behind its own TCP server
// (raw, or RFC 2217 with --rfc2217), opened one after the other through one COM port number
// (the map is read at the open only), then driven by one thread each running enrolment and
// identification loops for a while. Reports the commands per second of all threads together
// and the worst reply latency of any command; fails on any error. A small run of it is a test
// (ctest: krt_net_scale_small), also under ThreadSanitizer.
//
//   krt-bench-net-scale [modules] [seconds] [--rfc2217]   (default: 64 modules, 5 s, raw)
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
#include "tcp_server.h"

namespace {

using Clock = std::chrono::steady_clock;
inline constexpr std::uint32_t kAddress = 0xFFFFFFFF;

struct Result {
    long commands = 0;
    double worstMs = 0;
    int failures = 0;
    std::string firstFailure;
};

// Times one command; a non-zero result (but the expected `allowed`) is a failure.
template <typename F>
void Timed(Result &r, const char *name, int allowed, F &&command) {
    const auto start = Clock::now();
    const int result = command();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    ++r.commands;
    r.worstMs = std::max(r.worstMs, ms);
    if (result != 0 && result != allowed) {
        if (r.failures++ == 0) r.firstFailure = std::string(name) + " " + std::to_string(result);
    }
}

void Drive(DeviceHandle *handle, int index, Clock::time_point until, Result &r) {
    int loop = 0;
    while (Clock::now() < until && r.failures == 0) {
        for (int buffer = 1; buffer <= 2; ++buffer) {
            Timed(r, "GetImage", 0, [&] { return KRTGetImage(handle, kAddress); });
            Timed(r, "GenChar", 0, [&] { return KRTGenChar(handle, kAddress, buffer); });
        }
        Timed(r, "RegModule", 0, [&] { return KRTRegModule(handle, kAddress); });
        const int page = (index * 7 + loop) % 1000;
        Timed(r, "StoreChar", 0, [&] { return KRTStoreChar(handle, kAddress, 1, page); });
        Timed(r, "GetImage", 0, [&] { return KRTGetImage(handle, kAddress); });
        Timed(r, "GenChar", 0, [&] { return KRTGenChar(handle, kAddress, 1); });
        int found = -1;
        int score = -1;
        Timed(r, "Search", 0,
              [&] { return KRTSearch(handle, kAddress, 1, 0, 1000, &found, &score); });
        ++loop;
    }
}

}  // namespace

int main(int argc, char **argv) {
    int modules = 64;
    double seconds = 5;
    bool rfc2217 = false;
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rfc2217") == 0)
            rfc2217 = true;
        else if (positional++ == 0)
            modules = std::max(1, std::atoi(argv[i]));
        else
            seconds = std::max(0.1, std::atof(argv[i]));
    }

    std::vector<std::unique_ptr<krt::sim::TcpServer>> servers;
    std::vector<DeviceHandle *> handles;
    krt::sim::TcpServerOptions options;
    options.rfc2217 = rfc2217;
    for (int i = 0; i < modules; ++i) {
        servers.push_back(
            std::make_unique<krt::sim::TcpServer>(krt::sim::ModuleOptions{}, options));
        if (!servers.back()->Start()) {
            std::fprintf(stderr, "krt-bench-net-scale: server %d cannot listen\n", i);
            return 1;
        }
        KRTSetComPortName(1, servers.back()->Url().c_str());
        DeviceHandle *handle = nullptr;
        if (KRTOpenDeviceEx(&handle, DEVICE_COM, 1, 12, 2, 0) != 0) {
            char why[256] = {};
            KRTGetLastOsError(why, sizeof why);
            std::fprintf(stderr, "krt-bench-net-scale: module %d does not open: %s\n", i, why);
            return 1;
        }
        handles.push_back(handle);
    }
    KRTSetComPortName(1, nullptr);

    std::vector<Result> results(static_cast<std::size_t>(modules));
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (int i = 0; i < modules; ++i)
        threads.emplace_back(Drive, handles[static_cast<std::size_t>(i)], i, until,
                             std::ref(results[static_cast<std::size_t>(i)]));
    for (std::thread &t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (DeviceHandle *handle : handles) KRTCloseDeviceEx(handle);
    for (auto &server : servers) server->Stop();

    long commands = 0;
    double worst = 0;
    int failures = 0;
    for (const Result &r : results) {
        commands += r.commands;
        worst = std::max(worst, r.worstMs);
        failures += r.failures;
        if (r.failures != 0) std::fprintf(stderr, "failure: %s\n", r.firstFailure.c_str());
    }
    std::printf(
        "%d modules over %s, %.1f s: %ld commands, %.0f commands/s, worst reply %.1f ms, "
        "%d failures\n",
        modules, rfc2217 ? "RFC 2217" : "raw TCP", elapsed, commands, commands / elapsed, worst,
        failures);
    return failures == 0 ? 0 : 1;
}
