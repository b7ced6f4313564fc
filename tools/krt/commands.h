/* SPDX-License-Identifier: MIT */
// The subcommands of krt. Each Add function registers one (or a few related ones) on the
// program's parser; when the parser picks it, its action is stored in `action` and run after
// parsing, so that every command ends the same way (message, JSON, exit status).
#pragma once

#include <functional>

#include "session.h"

namespace CLI {
class App;
}

namespace krt::cli {

struct Globals {
    bool json = false;   // one JSON object on standard output instead of messages
    bool quiet = false;  // no progress and no prompts
};

using Action = std::function<Outcome()>;

void AddProbe(CLI::App &app, const Globals &globals, Action &action);
void AddFingerCommands(CLI::App &app, const Globals &globals,
                       Action &action);  // enroll, identify, verify
void AddLibraryCommands(CLI::App &app, const Globals &globals,
                        Action &action);  // list, delete, info
void AddCapture(CLI::App &app, const Globals &globals, Action &action);
void AddBackupCommands(CLI::App &app, const Globals &globals,
                       Action &action);  // backup, restore, copy
void AddSim(CLI::App &app, const Globals &globals, Action &action);

// A message for the user while a command runs (a prompt, progress, a page done): standard
// error, so that standard output holds the results alone; nothing with --quiet.
void Tell(const Globals &globals, const std::string &utf8);

}  // namespace krt::cli
