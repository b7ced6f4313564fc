// SPDX-License-Identifier: MIT
#include "session/globals.h"

#include <cstdio>

#include "system/system.h"

namespace krt::cli {

namespace {
Globals g_globals;
}  // namespace

const Globals &TheGlobals() {
    return g_globals;
}

Globals &ParsedGlobals() {
    return g_globals;
}

void Tell(const Globals &globals, const std::string &utf8) {
    if (globals.quiet) return;
    sys::Write(stderr, utf8 + "\n");
}

}  // namespace krt::cli
