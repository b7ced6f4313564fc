/* SPDX-License-Identifier: MIT */
// The subcommands of krt. Each Add function registers one (or a few related ones) on the
// program's parser; when the parser picks it, its action is stored in `action` and run after
// parsing, so that every command ends the same way (message, JSON, exit status).
#pragma once

#include <functional>

#include "session/globals.h"
#include "session/session.h"

namespace CLI {
class App;
}

namespace krt::cli {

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
// sync: several modules made to hold the same templates
void AddSync(CLI::App &app, const Globals &globals, Action &action);
void AddSim(CLI::App &app, const Globals &globals, Action &action);
void AddUi(CLI::App &app, const Globals &globals, Action &action);      // the web console
void AddBridge(CLI::App &app, const Globals &globals, Action &action);  // the MQTT bridge

}  // namespace krt::cli
