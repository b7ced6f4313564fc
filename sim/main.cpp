// SPDX-License-Identifier: MIT
// krt-sim: a simulated fingerprint module on a pseudo-terminal, or behind a TCP port.
//
//   krt-sim [--link PATH [--force]] [--pace] [--password HEX8] [--code-set base|plus30]
//           [--finger N] [--store FILE] [--pages N] [--baud N] [--fault KIND[:ARG]]...
//           [--help] [--version] [--man-page] [--tcp HOST:PORT [--rfc2217]]
//
// Prints the slave device path on the first line of standard output (with --tcp, the port
// name the library opens: tcp://HOST:PORT or rfc2217://HOST:PORT, PORT 0 replaced by the one
// the system picked), then serves until SIGINT or SIGTERM. The Windows build serves --tcp
// only; with --tcp, --control takes a HOST:PORT for the control line (tcp_control.h), whose
// tcp:// name is the second line printed, and --pace paces the TCP line. KIND is silence,
// stray:HEX, checksum, stall:N, overlong, late:MS, pid:HEX or vanish[:MS]; each --fault applies to
// one reply, in order; --fault-all KIND[:ARG] applies to every reply. The kinds data-silence:N,
// data-checksum:N, data-ack:N[:HH] and data-overlong:N apply to the data phase of a serial upload
// instead (control.h).
// --store keeps the template library in FILE, so that it survives a restart; a FILE that is
// not a library of this module (or not a regular file) stops krt-sim with status 1 and is left
// as it was. --pages sets the library's size (1000 pages by default). --control PATH also
// serves a control line, linked
// at PATH, over which a client steers the simulator with text commands (control.h).
// --baud N gives the module a line rate of its own, N x 9600: what the client sends while its
// port is set to another rate arrives garbled and is not answered.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <chrono>
#include <thread>

#include "krt_version.h"
#include "man_page.h"
#include "parse.h"
#include "pty_server.h"  // its options: the pseudo-terminal server itself is Linux only
#include "tcp_control.h"
#include "tcp_server.h"
#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include "control.h"
#endif

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

constexpr const char *kUsage =
    "usage: krt-sim [--link PATH [--force]] [--pace] [--password HEX8]\n"
    "               [--code-set base|plus30] [--finger N] [--store FILE] [--pages N]\n"
    "               [--baud N] [--fault FAULT]... [--fault-all FAULT] [--control PATH]\n"
    "               [--help] [--version] [--man-page]\n"
    "               [--tcp HOST:PORT [--rfc2217] [--control HOST:PORT]]\n";

constexpr const char *kHelp =
    "A simulated fingerprint module on a pseudo-terminal: prints the terminal's path on the\n"
    "first line, then answers as a module on a serial port until SIGINT or SIGTERM.\n"
    "\n"
    "  --link PATH         also make PATH a symbolic link to the terminal (a stable name to\n"
    "                      give KRTSetComPortName, or a COM port of a wine prefix); a link\n"
    "                      there to a terminal in use (a running simulator's) is refused\n"
    "  --force             replace such a link all the same\n"
    "  --pace              send, and take the host's bytes, at the port's baud rate, as a\n"
    "                      real line would\n"
    "  --password HEX8     the module's password (default 00000000)\n"
    "  --code-set SET      base (default) or plus30: instruction codes 0x30 higher\n"
    "  --finger N          the finger on the sensor: 1 or more picks a synthetic finger,\n"
    "                      0 means none (captures answer 2); default 1\n"
    "  --store FILE        keep the template library in FILE across restarts\n"
    "  --pages N           pages of the template library, 1..65536 (default 1000)\n"
    "  --baud N            the module's own rate, N x 9600: bytes sent at another rate arrive\n"
    "                      garbled and go unanswered (default: any rate)\n"
    "  --fault FAULT       spoil the next reply (repeat for the replies after it)\n"
    "  --fault-all FAULT   spoil every reply\n"
    "  --control PATH      serve a control line at PATH (see below); with --tcp, a TCP\n"
    "                      address HOST:PORT instead, whose tcp:// name is the second line\n"
    "                      printed (every command but reset)\n"
    "  --tcp HOST:PORT     serve on this TCP address instead of a pseudo-terminal, as a\n"
    "                      serial device server would (PORT 0: any free port); the first\n"
    "                      line printed is then the port name to open; --pace paces at the\n"
    "                      rate the client set (--rfc2217), else --baud, else 57600\n"
    "  --rfc2217           with --tcp: speak Telnet with COM port control (RFC 2217); the\n"
    "                      client sets the line's rate, which --baud then checks\n"
    "  --version           print the version and exit\n"
    "  --man-page          print the manual page (roff) and exit\n"
    "\n"
    "FAULT: silence (no reply), stray:HEX (those bytes before the reply), checksum (a wrong\n"
    "checksum), stall:N (stop after N bytes), overlong (a length field beyond any frame),\n"
    "late:MS (answer MS milliseconds late), pid:HEX (the reply with that packet identifier),\n"
    "vanish[:MS] (after MS milliseconds hang the line up instead of replying; nothing is\n"
    "served afterwards). For the data phase of the next serial upload: data-silence:N (only\n"
    "N data packets go out), data-checksum:N (a wrong checksum in packet N), data-ack:N[:HH]\n"
    "(an acknowledgement with code HH, 01 unless given, before packet N), data-overlong:N\n"
    "(packet N carries 64 bytes too many).\n"
    "\n"
    "The control line is a second terminal that takes one text command a line and answers\n"
    "each with one line, \"ok [VALUE]\" or \"error REASON\":\n"
    "  ping                         is the simulator there\n"
    "  finger N                     place finger N on the sensor; finger 0 lifts it\n"
    "  fault FAULT                  spoil the next reply\n"
    "  fault-all FAULT              spoil every reply until clear-faults\n"
    "  clear-faults                 no more faults\n"
    "  raw                          every byte the module received, in hexadecimal\n"
    "  pages                        the library pages that hold a template\n"
    "  clear-records                forget those bytes\n"
    "  reset [password=HEX8] [code-set=base|plus30] [finger=N] [pace=0|1] [pages=N]\n"
    "        [store=NAME] [fresh-store=0|1]\n"
    "                               a new module on a new terminal at the same link; NAME\n"
    "                               is a file in the working directory, fresh-store=1\n"
    "                               removes it first\n"
    "From a shell, with --control /tmp/krt-control:\n"
    "  exec 3<>/tmp/krt-control; stty -F /tmp/krt-control raw -echo\n"
    "  echo 'finger 0' >&3; head -n 1 <&3      # lifts the finger, prints ok\n";

int Usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// A whole decimal number from `min` to `max`, or false (nothing atoi would guess at).
bool Number(const char *text, long min, long max, int &value) {
    long parsed = 0;
    if (!krt::sim::ParseDecimal(text, min, max, parsed)) return false;
    value = static_cast<int>(parsed);
    return true;
}

// HOST:PORT, HOST possibly an IPv6 address in brackets; false when malformed.
bool ParseTcpAddress(const std::string &text, krt::sim::TcpServerOptions &options) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon);
    if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = text.substr(colon + 1);
    if (host.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
        return false;
    const long number = std::atol(port.c_str());
    if (number > 65535) return false;
    options.host = host;
    options.port = static_cast<std::uint16_t>(number);
    return true;
}

// Serves the module over TCP until a stop signal; with a `control` address, also a control
// line there, whose tcp:// name is the second line printed.
int ServeTcp(const krt::sim::ModuleOptions &module, const krt::sim::TcpServerOptions &tcp,
             const std::vector<krt::sim::Fault> &faults, const krt::sim::Fault *persistent,
             const krt::sim::TcpServerOptions *control) {
    krt::sim::TcpServer sim(module, tcp);
    std::string storeError;
    sim.WithModule([&storeError](krt::sim::Module &m) { storeError = m.storeError(); });
    if (!storeError.empty()) {
        std::fprintf(stderr, "krt-sim: %s\n", storeError.c_str());
        return 1;
    }
    if (g_stop != 0) return 0;
    if (!sim.Start()) {
        std::fprintf(stderr, "krt-sim: cannot listen on %s:%u\n", tcp.host.c_str(),
                     static_cast<unsigned>(tcp.port));
        return 1;
    }
    for (const auto &fault : faults) sim.InjectFault(fault);
    if (persistent != nullptr) sim.SetPersistentFault(*persistent);
    std::unique_ptr<krt::sim::TcpControl> line;
    if (control != nullptr) {
        line = std::make_unique<krt::sim::TcpControl>(sim, control->host, control->port);
        if (!line->Start()) {
            std::fprintf(stderr, "krt-sim: control line: cannot listen on %s:%u\n",
                         control->host.c_str(), static_cast<unsigned>(control->port));
            sim.Stop();
            return 1;
        }
    }
    std::printf("%s\n", sim.Url().c_str());
    if (line) std::printf("%s\n", line->Url().c_str());
    std::fflush(stdout);
    while (g_stop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (line) line->Stop();
    sim.Stop();
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    krt::sim::ModuleOptions module;
    krt::sim::ServerOptions server;
    std::vector<krt::sim::Fault> faults;
    bool hasPersistent = false;
    std::string controlPath;
    krt::sim::Fault persistent;
    krt::sim::TcpServerOptions tcp;
    bool overTcp = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            return 0;
        } else if (arg == "--version") {
            std::printf("krt-sim %s\n", KRT_VERSION_STRING);
            return 0;
        } else if (arg == "--man-page") {
            std::fputs(krt::sim::ManPage(kUsage, kHelp, KRT_VERSION_STRING).c_str(), stdout);
            return 0;
        } else if (arg == "--force") {
            server.forceLink = true;
        } else if (arg == "--pace") {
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
            if (!Number(argv[++i], 0, 999999999, module.finger)) return Usage();
        } else if (arg == "--store" && hasValue) {
            module.storePath = argv[++i];
        } else if (arg == "--pages" && hasValue) {
            if (!Number(argv[++i], 1, 65536, module.pages)) return Usage();
        } else if (arg == "--baud" && hasValue) {
            int multiplier = 0;
            if (!Number(argv[++i], 1, 12, multiplier)) return Usage();
            server.baud = static_cast<std::uint32_t>(multiplier) * 9600u;
        } else if (arg == "--fault" && hasValue) {
            krt::sim::Fault fault;
            if (!krt::sim::ParseFaultText(argv[++i], fault)) return Usage();
            faults.push_back(fault);
        } else if (arg == "--control" && hasValue) {
            controlPath = argv[++i];
        } else if (arg == "--tcp" && hasValue) {
            if (!ParseTcpAddress(argv[++i], tcp)) return Usage();
            overTcp = true;
        } else if (arg == "--rfc2217") {
            tcp.rfc2217 = true;
        } else if (arg == "--fault-all" && hasValue) {
            if (!krt::sim::ParseFaultText(argv[++i], persistent)) return Usage();
            hasPersistent = true;
        } else {
            return Usage();
        }
    }

    // The stop signals only set a flag from here on, before the template library is probed,
    // so that a stop during the probe or a write ends the program cleanly afterwards.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // --rfc2217 without --tcp, or with a pseudo-terminal's own options, is a mistake.
    if (tcp.rfc2217 && !overTcp) return Usage();
    if (overTcp) {
        // A link names a pseudo-terminal; the control line is a TCP address here.
        if (!server.linkPath.empty() || server.forceLink) return Usage();
        krt::sim::TcpServerOptions control;
        if (!controlPath.empty() && !ParseTcpAddress(controlPath, control)) return Usage();
        tcp.baud = server.baud;
        tcp.pace = server.pace;
        return ServeTcp(module, tcp, faults, hasPersistent ? &persistent : nullptr,
                        controlPath.empty() ? nullptr : &control);
    }
#ifdef _WIN32
    std::fputs("krt-sim: this build serves a module over --tcp only\n", stderr);
    return 2;
#else
    if (!controlPath.empty()) {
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
    if (g_stop != 0) return 0;
    if (!sim.Start()) {
        const std::string &why = sim.linkError();
        std::fprintf(stderr, "krt-sim: %s\n",
                     why.empty() ? "cannot open a pseudo-terminal" : why.c_str());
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
    std::printf("%s\n", sim.SlavePath().c_str());
    std::fflush(stdout);
    while (g_stop == 0) sigsuspend(&waitMask);
    sim.Stop();
    return 0;
#endif
}
