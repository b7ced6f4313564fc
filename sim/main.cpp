// krt-sim: a simulated fingerprint module on a pseudo-terminal.
//
//   krt-sim [--link PATH] [--pace] [--password HEX8] [--code-set base|plus30] [--finger N]
//           [--store FILE] [--pages N] [--fault KIND[:ARG]]...
//
// Prints the slave device path on the first line of standard output, then serves until
// SIGINT or SIGTERM. KIND is silence, stray:HEX, checksum, stall:N, overlong or late:MS; each
// --fault applies to one reply, in order; --fault-all KIND[:ARG] applies to every reply.
// --store keeps the template library in FILE, so that it survives a restart; a FILE that is
// not a library of this module (or not a regular file) stops krt-sim with status 1 and is left
// as it was. --pages sets the library's size (1000 pages by default). --control PATH also serves a control line, linked
// at PATH, over which a client steers the simulator with text commands (control.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <signal.h>
#include <unistd.h>

#include "control.h"
#include "pty_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    std::fprintf(stderr,
                 "usage: krt-sim [--link PATH] [--pace] [--password HEX8] "
                 "[--code-set base|plus30] [--finger N] [--store FILE] [--pages N] "
                 "[--fault KIND[:ARG]]... "
                 "[--fault-all KIND[:ARG]] [--control PATH]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    krt::sim::ModuleOptions module;
    krt::sim::ServerOptions server;
    std::vector<krt::sim::Fault> faults;
    bool hasPersistent = false;
    std::string controlPath;
    krt::sim::Fault persistent;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--pace") {
            server.pace = true;
        } else if (arg == "--link" && hasValue) {
            server.linkPath = argv[++i];
        } else if (arg == "--password" && hasValue) {
            std::vector<std::uint8_t> bytes;
            if (!krt::sim::ParseHexBytes(argv[++i], bytes) || bytes.size() != 4) return Usage();
            for (int b = 0; b < 4; ++b)
                module.password[static_cast<std::size_t>(b)] = bytes[static_cast<std::size_t>(b)];
        } else if (arg == "--code-set" && hasValue) {
            const std::string set = argv[++i];
            if (set == "base")
                module.codeSet = krt::sim::CodeSet::Base;
            else if (set == "plus30")
                module.codeSet = krt::sim::CodeSet::Plus30;
            else
                return Usage();
        } else if (arg == "--finger" && hasValue) {
            module.finger = std::atoi(argv[++i]);
        } else if (arg == "--store" && hasValue) {
            module.storePath = argv[++i];
        } else if (arg == "--pages" && hasValue) {
            module.pages = std::atoi(argv[++i]);
            if (module.pages < 1 || module.pages > 65536) return Usage();
        } else if (arg == "--fault" && hasValue) {
            krt::sim::Fault fault;
            if (!krt::sim::ParseFaultText(argv[++i], fault)) return Usage();
            faults.push_back(fault);
        } else if (arg == "--control" && hasValue) {
            controlPath = argv[++i];
        } else if (arg == "--fault-all" && hasValue) {
            if (!krt::sim::ParseFaultText(argv[++i], persistent)) return Usage();
            hasPersistent = true;
        } else {
            return Usage();
        }
    }

    if (!controlPath.empty()) {
        std::signal(SIGINT, OnSignal);
        std::signal(SIGTERM, OnSignal);
        return krt::sim::ServeControlled(
            module, server, faults, hasPersistent ? &persistent : nullptr, controlPath, g_stop);
    }
    krt::sim::PtyServer sim(module, server);
    std::string storeError;
    sim.WithModule([&storeError](krt::sim::Module &m) { storeError = m.storeError(); });
    if (!storeError.empty()) {
        std::fprintf(stderr, "krt-sim: %s\n", storeError.c_str());
        return 1;
    }
    if (!sim.Start()) {
        std::fprintf(stderr,
                     "krt-sim: cannot open a pseudo-terminal, or the --link path is taken "
                     "by something that is not a link\n");
        return 1;
    }
    for (const auto &fault : faults) sim.InjectFault(fault);
    if (hasPersistent) sim.SetPersistentFault(persistent);
    // The stop signals stay blocked except inside sigsuspend, so that one that comes between
    // the test of g_stop and the wait is not missed.
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::printf("%s\n", sim.SlavePath().c_str());
    std::fflush(stdout);
    while (g_stop == 0) sigsuspend(&waitMask);
    sim.Stop();
    return 0;
}
