// SPDX-License-Identifier: MIT
// The bridge under load: N simulated modules over TCP (64 by default) on one krt bridge, a
// finger placed on each once a second (for half a second, the modules out of phase), for a
// number of seconds. Prints events a second, the latency from a finger's placement to its
// event at the broker (median and 99th percentile) and the bridge's processor time.
//
//   krt-bench-bridge [MODULES [SECONDS]]    (KRT_CLI_PROGRAM: the krt to run, default krt)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "harness.h"
#include "tcp_server.h"

using namespace krt::test;

namespace {

// User plus system time of a process, in seconds.
double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char **argv) {
    const int modules = argc > 1 ? std::atoi(argv[1]) : 64;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
    const char *program = std::getenv("KRT_CLI_PROGRAM");
    const fs::path dir =
        fs::temp_directory_path() / ("krt-bench-bridge-" + std::to_string(getpid()));
    fs::create_directories(dir);

    std::vector<std::unique_ptr<krt::sim::TcpServer>> sims;
    std::vector<std::string> args = {program != nullptr ? program : "krt",
                                     "bridge",
                                     "--broker",
                                     "",
                                     "--id",
                                     "bench",
                                     "--no-discovery"};
    for (int i = 0; i < modules; ++i) {
        krt::sim::ModuleOptions module;
        module.finger = 0;
        auto sim = std::make_unique<krt::sim::TcpServer>(module);
        if (!sim->Start()) {
            std::fprintf(stderr, "cannot start simulator %d\n", i);
            return 1;
        }
        args.push_back("--module");
        args.push_back("m" + std::to_string(i) + "=" + sim->Url());
        sims.push_back(std::move(sim));
    }
    Broker broker(dir);
    args[3] = broker.Url();
    Watcher watcher(broker.port());
    Child bridge(args, dir / "bridge.log");
    for (int i = 0; i < modules; ++i)
        if (!watcher.Await("krt/m" + std::to_string(i) + "/status", "online", 60)) {
            std::fprintf(stderr, "module %d did not come online\n", i);
            return 1;
        }

    // Each module gets a finger at its own offset within the second; its event's latency is
    // measured from that placement.
    std::map<int, Clock::time_point> placed;
    std::vector<double> latencies;
    const double cpuBefore = CpuSeconds(bridge.pid());
    const Clock::time_point start = Clock::now();
    std::size_t seen = watcher.Count();
    int events = 0;
    for (int tick = 0; tick < seconds * 20; ++tick) {  // 50 ms steps
        const Clock::time_point now = start + std::chrono::milliseconds(50 * tick);
        std::this_thread::sleep_until(now);
        for (int i = 0; i < modules; ++i) {
            const int phase = (tick + i * 20 / modules) % 20;
            if (phase == 0) {
                sims[static_cast<std::size_t>(i)]->WithModule(
                    [](krt::sim::Module &m) { m.options().finger = 5; });
                placed[i] = Clock::now();
            } else if (phase == 10) {
                sims[static_cast<std::size_t>(i)]->WithModule(
                    [](krt::sim::Module &m) { m.options().finger = 0; });
            }
        }
        for (const Message &m : watcher.Since(seen)) {
            ++seen;
            if (m.topic.size() < 10 || m.topic.compare(m.topic.size() - 6, 6, "/event") != 0)
                continue;
            const int i = std::atoi(m.topic.c_str() + 5);  // krt/mN/event
            if (placed.count(i) == 0) continue;
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - placed[i]).count());
            placed.erase(i);
            ++events;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = CpuSeconds(bridge.pid()) - cpuBefore;
    bridge.End(SIGTERM);
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](double q) {
        return latencies.empty()
                   ? 0.0
                   : latencies[std::min(
                         latencies.size() - 1,
                         static_cast<std::size_t>(q * static_cast<double>(latencies.size())))];
    };
    std::printf("modules %d, %.1f s: %d events (%.1f a second, %d fingers placed a second)\n",
                modules, elapsed, events, events / elapsed, modules);
    std::printf(
        "latency, placement to event at the broker: median %.0f ms, p99 %.0f ms "
        "(the bridge looks every 150 ms; the sampling of this program adds up to 50 ms)\n",
        at(0.5), at(0.99));
    std::printf("bridge CPU: %.2f s in %.1f s (%.1f %% of one core)\n", cpu, elapsed,
                100 * cpu / elapsed);
    fs::remove_all(dir);
    return 0;
}
