// SPDX-License-Identifier: MIT
// sim: starts the simulator (krt-sim) on a pseudo-terminal, so that krt can be tried without a
// module. A thin front: the options are passed on, and krt-sim takes this process's place.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <memory>

#include "commands.h"
#include "sim_session.h"
#include "system.h"

namespace krt::cli {
namespace {

// Registers the sim subcommand and starts the simulator from its options. Parsing fills one shared
// option set, and the callback stores an action that reads it when it runs later. That action
// finds the simulator's program, turns the options that were given into its arguments and hands
// them to RunSimulatorSession, with the link path kept apart. The initial values 0, -1 and empty
// text stand for options not given, which are left out of the arguments.
struct SimOptions {
    int baud = 0;
    std::string password;
    std::string codeSet;
    std::string link;
    std::string store;
    int finger = -1;
    int pages = 0;
    bool pace = false;
};

#ifdef _WIN32
inline constexpr const char *kSimName = "krt-sim.exe";
inline constexpr char kPathSeparator = ';';
#else
inline constexpr const char *kSimName = "krt-sim";
inline constexpr char kPathSeparator = ':';
#endif

// KRT_SIM_PROGRAM when set, else krt-sim beside this program (installed bin/), else on PATH.
std::string FindSimulator() {
    if (const char *given = std::getenv("KRT_SIM_PROGRAM"); given != nullptr && given[0] != 0)
        return given;
    // Joined with no separator, so the directory has to end with its own. An empty one is ruled
    // out below, as the bare name would be looked up in the current directory.
    const std::string beside = sys::ProgramDirectory() + kSimName;
    if (!sys::ProgramDirectory().empty() && sys::IsExecutable(beside)) return beside;
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "";
    std::size_t start = 0;
    // For /a:/b the entries start at 0 and 3; the last one ends at 5, which makes start 6, past
    // the size, and the loop stops. An unset PATH gives one empty entry, which is skipped.
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(kPathSeparator, start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + kSimName;
            if (sys::IsExecutable(candidate)) return candidate;
        }
        start = end + 1;
    }
    return "";
}

Outcome RunSim(const Globals &g, const SimOptions &o) {
    Outcome out;
    out.json.Add("command", "sim");
    const std::string program = FindSimulator();
    if (program.empty()) {
        out.status = kExitFile;
        out.message = L("krt-sim was found neither beside krt nor on PATH",
                        "在 krt 所在目录和 PATH 中都找不到 krt-sim");
        return out;
    }
    std::vector<std::string> args;
    const auto pass = [&args](const char *name, const std::string &value) {
        if (value.empty()) return;
        args.push_back(name);
        args.push_back(value);
    };
    if (o.baud > 0) pass("--baud", std::to_string(o.baud));
    pass("--password", o.password);
    pass("--code-set", o.codeSet);
    pass("--store", o.store);
    // No finger at the start: the first thing a user tries, krt enroll, asks for one, and the
    // keys place it.
    pass("--finger", std::to_string(o.finger >= 0 ? o.finger : 0));
    if (o.pages > 0) pass("--pages", std::to_string(o.pages));
    if (o.pace) args.push_back("--pace");
    return RunSimulatorSession(g, program, args, o.link);
}

}  // namespace

void AddSim(CLI::App &app, const Globals &globals, Action &action) {
    auto o = std::make_shared<SimOptions>();
#ifdef _WIN32
    CLI::App *s = app.add_subcommand(
        "sim",
        "run the module simulator on a loopback tcp:// port (Windows has no pseudo-terminals): "
        "prints set KRT_PORT=tcp://127.0.0.1:PORT, then takes keys (1-9 place a finger, 0 lift "
        "it, l list the templates, q quit)");
#else
    CLI::App *s = app.add_subcommand(
        "sim",
        "run the module simulator on a pseudo-terminal: prints export KRT_PORT=..., then takes "
        "keys (1-9 place a finger, 0 lift it, l list the templates, q quit)");
#endif
    s->add_option("--baud", o->baud,
                  "the simulated module's rate in units of 9600: bytes sent at another rate are "
                  "garbled (default: any rate)")
        ->transform(BaudRate());
    s->add_option("--password", o->password, "the simulated module's password, 8 hex digits");
    s->add_option("--code-set", o->codeSet, "instruction codes: base or plus30")
        ->check(CLI::IsMember({"base", "plus30"}));
    s->add_option("--link", o->link,
                  "make a symbolic link to the port at this path (not on Windows, where the port "
                  "is a tcp:// one)");
    s->add_option("--store", o->store, "keep the template library in this file");
    s->add_option("--finger", o->finger, "the finger on the sensor at the start (default 0: none)")
        ->check(CLI::NonNegativeNumber);
    s->add_option("--pages", o->pages, "pages of the template library")
        ->check(CLI::Range(1, 65536));
    s->add_flag("--pace", o->pace,
                "send at the speed of the port's baud rate (tcp://: at --baud, else 57600)");
    s->callback([&action, &globals, o] { action = [&globals, o] { return RunSim(globals, *o); }; });
}

}  // namespace krt::cli
