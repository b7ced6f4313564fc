/* SPDX-License-Identifier: MIT */
// The exit statuses of krt, one per class of failure, so that scripts can tell them apart.
// They are listed in --help and in the man page (see kExitStatusText).
#pragma once

namespace krt::cli {

enum ExitCode : int {
    kExitOk = 0,            // done
    kExitNegative = 1,      // "no": no match, not found, an empty page, or the user declined
    kExitUsage = 2,         // wrong arguments or options
    kExitNoModule = 3,      // no module answered: missing port, port in use, permission, silence
    kExitRefused = 4,       // the module refused or failed a command (wrong password, ...)
    kExitFile = 5,          // a file could not be read, written or verified
    kExitNoFinger = 6,      // no finger on the sensor within the time limit
    kExitInterrupted = 130  // ended by Ctrl-C (SIGINT); what was done so far is kept
};

// The table of exit statuses as printed at the end of --help and in the man page.
inline constexpr const char *kExitStatusText =
    "Exit status:\n"
    "  0    success\n"
    "  1    negative answer: no match, not found, an empty page, or declined at the prompt\n"
    "  2    usage error\n"
    "  3    no module answered (missing port, port in use, no permission, silence)\n"
    "  4    the module refused a command (wrong password, occupied page, ...)\n"
    "  5    file error (cannot read, write or verify a file)\n"
    "  6    no finger on the sensor within the time limit\n"
    "  130  interrupted by Ctrl-C";

}  // namespace krt::cli
