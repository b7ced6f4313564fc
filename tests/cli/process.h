/* SPDX-License-Identifier: MIT */
// Runs a program as the user would, with pipes for its standard streams: what it prints, line
// by line as it comes (so that a test can act on a prompt), and its exit status.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace krt::test {

struct RunResult {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    std::string terminal;  // inputTerminal: what the program's terminal echoed
    // When onLine last had a signal sent, and when the program's output ended.
    std::chrono::steady_clock::time_point signalled{};
    std::chrono::steady_clock::time_point ended{};
};

struct RunOptions {
    std::vector<std::string> env;  // NAME=VALUE added to the environment
    std::string input;             // given on standard input, then end of file
    // Called with each line of standard output or standard error as it arrives; may return a
    // signal to send.
    std::function<int(const std::string &line)> onLine;
    int timeoutSeconds = 90;
    // Sends SIGINT this many milliseconds after the start (none for 0), each of them.
    std::vector<int> interruptAfterMs;
    // Standard input stays open (with nothing more to read) instead of ending after `input`.
    bool keepInputOpen = false;
    // Standard error is a pseudo-terminal (its output still lands in RunResult::err).
    bool errorTerminal = false;
    // Standard input is a pseudo-terminal, given `input` once standard error shows
    // `inputAfter` (at once when empty); what the terminal shows lands in RunResult::terminal.
    bool inputTerminal = false;
    std::string inputAfter;
};

RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options = {});

}  // namespace krt::test
