/* SPDX-License-Identifier: MIT */
// `krt sim` by hand: the simulator runs as a child of krt, which tells the user the port to
// use and turns the keys typed on its terminal into commands of the simulator's control line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "commands.h"

namespace krt::cli {

// Runs the simulator `program` with `args` (and a control line of its own) until the user
// quits with q, Ctrl-C (status 130) or the simulator ends. `link` is the --link path given,
// or empty; a link that a running simulator serves is refused, not taken over.
Outcome RunSimulatorSession(const Globals &globals, const std::string &program,
                            std::vector<std::string> args, const std::string &link);

// Sends one command to the simulator's control line: true with the reply after "ok" in
// `reply`, false with the reason in `reply`.
using ControlAsk = std::function<bool(const std::string &command, std::string &reply)>;

// The line that lists the keys.
const char *SimKeyHelp();

// Carries out one key (or, from a pipe, one word such as "finger 3" or "list") through `ask`,
// saying what it did; false for q.
bool SimKey(const Globals &globals, const ControlAsk &ask, const std::string &key);

}  // namespace krt::cli
