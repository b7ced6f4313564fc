// SPDX-License-Identifier: MIT
// krt: a command-line tool for a fingerprint module, on the library's public interface.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "commands.h"
#include "man_page.h"
#include "system.h"

namespace krt::cli {

void Tell(const Globals &globals, const std::string &utf8) {
    if (globals.quiet) return;
    sys::Write(stderr, utf8 + "\n");
}

namespace {

std::string VersionText() {
    const int v = KRTGetVersion();
    return "krt " + std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

int Finish(const Globals &globals, Outcome &outcome) {
    // Ctrl-C ends every command with its own status, whatever the call it cut short said.
    if (sys::Interrupted()) {
        const std::string said = L("interrupted", "已中断");
        if (outcome.message.rfind(said, 0) != 0)
            outcome.message = outcome.message.empty() ? said : said + "\n" + outcome.message;
        outcome.status = kExitInterrupted;
    }
    if (globals.json) {
        outcome.json.Add("status", outcome.status).Add("ok", outcome.status == kExitOk);
        if (!outcome.message.empty())
            outcome.json.Add(outcome.status == kExitOk ? "message" : "error", outcome.message);
        sys::Write(stdout, outcome.json.Text() + "\n");
    } else if (outcome.status == kExitOk || outcome.status == kExitNegative) {
        if (!outcome.message.empty()) Say(outcome.message);
    } else if (!outcome.message.empty()) {
        Warn(outcome.message);
    }
    return outcome.status;
}

}  // namespace
}  // namespace krt::cli

int main(int argc, char **argv) {
    using namespace krt::cli;
    CLI::App app{"krt: try, enrol, match and back up a fingerprint module from the command line.",
                 "krt"};
    app.footer(std::string("\nEnvironment: KRT_PORT and KRT_BAUD give --port and --baud.\n\n") +
               kExitStatusText);
    app.require_subcommand(0, 1);
    Globals globals;
    bool man = false;
    app.add_flag("--json", globals.json, "print one JSON object with the result of the command");
    app.add_flag("-q,--quiet", globals.quiet, "no prompts and no progress");
    app.set_version_flag("--version", VersionText());
    app.add_flag("--man-page", man, "print the manual page (roff) and exit")->group("");
    Action action;
    AddProbe(app, globals, action);
    AddFingerCommands(app, globals, action);
    AddLibraryCommands(app, globals, action);
    AddCapture(app, globals, action);
    AddBackupCommands(app, globals, action);
    AddSim(app, globals, action);
    // The global flags are accepted after the subcommand too.
    for (CLI::App *sub : app.get_subcommands({})) sub->fallthrough();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        app.exit(e);
        return kExitUsage;
    }
    if (man) {
        std::fputs(ManPage(app).c_str(), stdout);
        return kExitOk;
    }
    if (!action) {
        std::fputs(app.help().c_str(), stderr);
        return kExitUsage;
    }
    sys::InstallInterruptHandler();
    Outcome outcome = action();
    return Finish(globals, outcome);
}
