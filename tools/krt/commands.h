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
    int verbose = 0;     // 1: every frame sent and received; 2: the data packets too
};

using Action = std::function<Outcome()>;

void AddProbe(CLI::App &app, const Globals &globals, Action &action);
void AddPorts(CLI::App &app, const Globals &globals, Action &action);  // the port search
void AddFingerCommands(CLI::App &app, const Globals &globals,
                       Action &action);  // enroll, identify, verify
void AddLibraryCommands(CLI::App &app, const Globals &globals,
                        Action &action);  // list, delete, info
void AddCapture(CLI::App &app, const Globals &globals, Action &action);
void AddBackupCommands(CLI::App &app, const Globals &globals,
                       Action &action);  // backup, restore, copy
void AddSim(CLI::App &app, const Globals &globals, Action &action);
void AddUi(CLI::App &app, const Globals &globals, Action &action);  // the web console
void AddBridge(CLI::App &app, const Globals &globals, Action &action);  // the MQTT bridge

// The global options of this run, for code below the commands (the port search, the trace).
const Globals &TheGlobals();

// A message for the user while a command runs (a prompt, progress, a page done): standard
// error, so that standard output holds the results alone; nothing with --quiet.
void Tell(const Globals &globals, const std::string &utf8);

}  // namespace krt::cli
