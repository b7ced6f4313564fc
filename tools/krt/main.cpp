// SPDX-License-Identifier: MIT
// krt: a command-line tool for a fingerprint module, on the library's public interface.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

#include "commands.h"
#include "man_page.h"
#include "system/system.h"

namespace krt::cli {

namespace {

std::string VersionNumber(int v) {
    // Two decimal digits each for the last two parts: 10203 gives 10203 / 10000 = 1, 102 % 100 = 2
    // and 10203 % 100 = 3, so "1.2.3".
    return std::to_string(v / 10000) + "." + std::to_string(v / 100 % 100) + "." +
           std::to_string(v % 100);
}

std::string VersionText() {
    return "krt " + VersionNumber(KRTGetVersion()) +
           "\nCopyright (c) 2026 The krt developers\n"
           "License: MIT (the LICENSE file of the package). This is free software: you may\n"
           "use, copy, change and pass it on; it comes with no warranty.";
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
        // The one style of every JSON answer of krt: "ok", and for a failure an "error" with
        // a stable code, the message, and the library's result and its text where one lies
        // under it.
        const bool ok = outcome.status == kExitOk;
        outcome.json.Add("status", outcome.status).Add("ok", ok);
        if (ok && !outcome.message.empty()) outcome.json.Add("message", outcome.message);
        if (!ok) outcome.json.Add("error", ErrorJson(outcome));
        sys::WriteUtf8(stdout, outcome.json.Text() + "\n");
    } else if (outcome.status == kExitOk || outcome.status == kExitNegative) {
        if (!outcome.message.empty()) Say(outcome.message);
    } else if (!outcome.message.empty()) {
        Warn(outcome.message);
    }
    return outcome.status;
}

// The edit distance of two names, for "did you mean".
std::size_t Distance(const std::string &a, const std::string &b) {
    // Holds one row of the distance table: after round i, row[j] is the distance between the first
    // i characters of `a` and the first j of `b`. The starting row is the cost of building b's
    // prefix from nothing.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] is overwritten, because it is the diagonal neighbour of the next
            // column.
            const std::size_t up = row[j];
            // The cheapest of dropping a character of `a`, inserting one of `b`, or replacing,
            // which costs nothing when the two are equal. "lst" and "list" are 1 apart.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// The command or alias closest to a mistyped one, or "" when none is close.
std::string Closest(CLI::App &app, const std::string &typed) {
    std::string best;
    // Starting at 3 with a strict comparison accepts only names at most 2 edits away.
    std::size_t bestDistance = 3;
    // The empty filter makes CLI11 return all subcommands; without an argument it returns only
    // those already parsed.
    for (CLI::App *sub : app.get_subcommands({})) {
        std::vector<std::string> names{sub->get_name()};
        for (const auto &alias : sub->get_aliases()) names.push_back(alias);
        for (const auto &name : names) {
            const std::size_t d = Distance(typed, name);
            // A prefix of two or more letters counts even when it is too far by distance, as long
            // as nothing was found yet: "ver" is 3 edits from "verify". The limit then stays at 3,
            // so a closer name later in the list still wins.
            if (d < bestDistance ||
                (name.rfind(typed, 0) == 0 && typed.size() >= 2 && best.empty())) {
                // Suggests the main name even when an alias was the closer one.
                best = sub->get_name();
                bestDistance = std::min(d, bestDistance);
            }
        }
    }
    return best;
}

// A command name that no command has: its message, with the nearest one.
int UnknownCommand(CLI::App &app, const std::string &typed) {
    std::string text = Sub(L("unknown command '{0}'", "未知命令“{0}”"), {typed});
    const std::string near = Closest(app, typed);
    if (!near.empty()) text += Sub(L("; did you mean '{0}'?", "；您是想用“{0}”吗？"), {near});
    Warn(text + "\n" +
         L("Run 'krt help' for the list of commands.", "运行 krt help 可列出所有命令。"));
    return kExitUsage;
}

// The first word of the command line that is not a global flag: the command.
std::string CommandWord(const std::vector<std::string> &args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--") return i + 1 < args.size() ? args[i + 1] : "";
        if (arg.empty() || arg[0] != '-') return arg;
    }
    return "";
}

// The options of every module command that may also come before the command word, as in
// `krt --port /dev/ttyUSB0 list`; --json, --quiet and --verbose are krt's own.
inline constexpr const char *kLeadingOptions[] = {"--port", "--baud", "--password"};

// "--port" of "--port" or "--port=COM3" when it is one of kLeadingOptions, else "".
std::string LeadingOption(const std::string &arg) {
    for (const char *name : kLeadingOptions) {
        const std::string n = name;
        if (arg == n || arg.rfind(n + "=", 0) == 0) return n;
    }
    return "";
}

// Whether `arg` is one of krt's own flags, which the parser takes before the command.
bool IsProgramFlag(CLI::App &app, const std::string &arg) {
    if (arg.size() > 2 && arg[0] == '-' && arg[1] != '-' &&
        arg.find_first_not_of('v', 1) == std::string::npos)
        return true;  // -v, -vv
    const std::string name = arg.substr(0, arg.find('='));
    return name.size() > 1 && name[0] == '-' && app.get_option_no_throw(name) != nullptr;
}

// Moves the module options given before the command word to just after it, where the
// command's parser takes them. False, with the message said and `status` set, for anything
// else before the command that krt cannot take there.
bool MoveLeadingOptions(CLI::App &app, std::vector<std::string> &args, int &status) {
    std::vector<std::string> moved;
    std::vector<std::string> kept{args.empty() ? std::string("krt") : args[0]};
    std::size_t i = 1;
    const auto usage = [&status](const std::string &text) {
        Warn(text + "\n" +
             L("Run 'krt help' or 'krt COMMAND --help' for more information.",
               "运行 krt help 或 krt 命令 --help 可查看帮助。"));
        status = kExitUsage;
        return false;
    };
    for (; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--" || arg.empty() || arg[0] != '-') break;
        const std::string option = LeadingOption(arg);
        if (!option.empty()) {
            moved.push_back(arg);
            if (arg == option) {
                if (i + 1 >= args.size())
                    return usage(Sub(L("{0} needs a value", "{0} 需要一个值"), {option}));
                moved.push_back(args[++i]);
            }
            continue;
        }
        if (IsProgramFlag(app, arg)) {
            kept.push_back(arg);
            continue;
        }
        const std::string name = arg.substr(0, arg.find('='));
        // The command named later on the line when it has the option, else the first that has.
        std::string owner;
        for (std::size_t j = i + 1; j < args.size() && owner.empty(); ++j)
            for (CLI::App *sub : app.get_subcommands({}))
                if (sub->check_name(args[j]) && sub->get_option_no_throw(name) != nullptr)
                    owner = sub->get_name();
        for (CLI::App *sub : app.get_subcommands({}))
            if (owner.empty() && sub->get_option_no_throw(name) != nullptr) owner = sub->get_name();
        if (owner.empty()) return usage(Sub(L("unknown option {0}", "未知选项 {0}"), {name}));
        return usage(Sub(L("{0} is an option of the command, not of krt: give it after the "
                           "command (krt {1} ... {0} ...)",
                           "{0} 是命令的选项，不是 krt 的：请写在命令之后（krt {1} …… {0} ……）"),
                         {name, owner}));
    }
    if (moved.empty()) return true;
    if (i >= args.size() || args[i] == "--")
        return usage(Sub(L("{0} needs a command after it, as in krt {0} ... list",
                           "{0} 之后需要一个命令，例如 krt {0} …… list"),
                         {LeadingOption(moved[0])}));
    CLI::App *command = nullptr;
    for (CLI::App *sub : app.get_subcommands({}))
        if (sub->check_name(args[i])) command = sub;
    if (command != nullptr) {
        for (const std::string &arg : moved) {
            const std::string option = LeadingOption(arg);
            if (!option.empty() && command->get_option_no_throw(option) == nullptr)
                return usage(Sub(L("krt {0} takes no {1}", "krt {0} 不接受 {1}"),
                                 {command->get_name(), option}));
        }
    }
    kept.push_back(args[i]);
    kept.insert(kept.end(), moved.begin(), moved.end());
    kept.insert(kept.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
    args.swap(kept);
    return true;
}

bool IsCommand(CLI::App &app, const std::string &name) {
    for (CLI::App *sub : app.get_subcommands({}))
        if (sub->check_name(name)) return true;
    return false;
}

// krt help [COMMAND]: the help of krt, or of one command.
void AddHelp(CLI::App &app, Action &action) {
    // Shared so that the word the parser stores is still there when the action runs.
    auto command = std::make_shared<std::string>();
    CLI::App *h = app.add_subcommand("help", "show the help of krt, or of COMMAND");
    h->add_option("COMMAND", *command, "a command");
    h->callback([&app, &action, command] {
        action = [&app, command] {
            Outcome out;
            if (command->empty()) {
                sys::Write(stdout, app.help());
                return out;
            }
            for (CLI::App *sub : app.get_subcommands({})) {
                if (sub->check_name(*command)) {
                    sys::Write(stdout, sub->help());
                    return out;
                }
            }
            // UnknownCommand has already printed its text, so only the status is passed on and the
            // message stays empty.
            out.status = UnknownCommand(app, *command);
            return out;
        };
    });
}

}  // namespace
}  // namespace krt::cli

int main(int argc, char **argv) {
    using namespace krt::cli;
    CLI::App app{"krt: try, enrol, match and back up a fingerprint module from the command line.",
                 "krt"};
    // A path such as /tmp/x.png is an argument, never an option, on every system.
    app.allow_windows_style_options(false);
    app.footer(std::string("\nEnvironment: KRT_PORT, KRT_BAUD and KRT_PASSWORD give --port, "
                           "--baud and --password.\nWithout a port, krt looks for the module "
                           "on the serial ports (krt ports lists them).\n\n") +
               kExitStatusText);
    app.require_subcommand(0, 1);
    // Every message starts with the program's name, as the tool's own do.
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("krt: ") + e.what() + "\n" +
               L("Run 'krt help' or 'krt COMMAND --help' for more information.",
                 "运行 krt help 或 krt 命令 --help 可查看帮助。") +
               "\n";
    });
    Globals &globals = krt::cli::ParsedGlobals();
    bool man = false;
    app.add_flag("--json", globals.json, "print one JSON object with the result of the command");
    app.add_flag("-q,--quiet", globals.quiet, "no prompts and no progress");
    app.add_flag("-v,--verbose", globals.verbose,
                 "show every frame sent and received (-vv: also the data packets)");
    app.set_version_flag("--version", VersionText(), "print the version and the licence, and exit");
    app.add_flag("--man-page", man, "print the manual page (roff) and exit")->group("");
    Action action;
    AddProbe(app, globals, action);
    AddPorts(app, globals, action);
    AddFingerCommands(app, globals, action);
    AddLibraryCommands(app, globals, action);
    AddCapture(app, globals, action);
    AddBackupCommands(app, globals, action);
    AddSync(app, globals, action);
    AddSim(app, globals, action);
    AddUi(app, globals, action);
    AddBridge(app, globals, action);
    AddHelp(app, action);
    // The global flags are accepted after the subcommand too, the module options before it
    // (MoveLeadingOptions).
    for (CLI::App *sub : app.get_subcommands({})) sub->fallthrough();

    std::vector<std::string> args(argv, argv + argc);
    if (int status = kExitOk; !MoveLeadingOptions(app, args, status)) return status;
    const std::string command = CommandWord(args);
    if (!command.empty() && !IsCommand(app, command)) return UnknownCommand(app, command);
    std::vector<char *> pointers;
    for (std::string &arg : args) pointers.push_back(arg.data());
    try {
        app.parse(static_cast<int>(pointers.size()), pointers.data());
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
