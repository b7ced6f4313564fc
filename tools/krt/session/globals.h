/* SPDX-License-Identifier: MIT */
// The global options of one run of krt, set by the parser and read by every layer below it
// (the port search, the trace, messages while a command runs).
#pragma once

#include <string>

namespace krt::cli {

struct Globals {
    bool json = false;   // one JSON object on standard output instead of messages
    bool quiet = false;  // no progress and no prompts
    int verbose = 0;     // 1: every frame sent and received; 2: the data packets too
};

// The options of this run; the parser fills them in through ParsedGlobals() before any
// command runs.
const Globals &TheGlobals();
Globals &ParsedGlobals();

// A message for the user while a command runs (a prompt, progress, a page done): standard
// error, so that standard output holds the results alone; nothing with --quiet.
void Tell(const Globals &globals, const std::string &utf8);

}  // namespace krt::cli
