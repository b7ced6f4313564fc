// SPDX-License-Identifier: MIT
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace krt::test {

// Starts the program in a forked child and collects what it prints until both output streams end
// or the timeout passes. The parent sets up the three streams, closes its copies of the child's
// ends, then loops on poll, which also wakes it for the next due interrupt. Each chunk read goes
// into the result, may release the typed input, and is cut into lines for onLine. Afterwards the
// terminal's echo is drained, the descriptors are closed and the child is reaped for its status.
RunResult Run(const std::string &program, const std::vector<std::string> &args,
              const RunOptions &options) {
    int in[2], out[2], err[2];
    RunResult result;
    if (options.inputTerminal) {
        // in[1] is the master the test types into, in[0] the program's terminal.
        in[1] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in[1] < 0 || grantpt(in[1]) != 0 || unlockpt(in[1]) != 0) return result;
        in[0] = open(ptsname(in[1]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (in[0] < 0) return result;
    } else if (pipe2(in, O_CLOEXEC) != 0) {
        return result;
    }
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    // The master takes the read end's place and the terminal the write end's, so the code below
    // treats both setups alike.
    if (options.errorTerminal) {
        err[0] = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[0] < 0 || grantpt(err[0]) != 0 || unlockpt(err[0]) != 0) return result;
        err[1] = open(ptsname(err[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (err[1] < 0) return result;
    } else if (pipe2(err, O_CLOEXEC) != 0) {
        return result;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // dup2 copies do not inherit O_CLOEXEC, so these three survive execv while the original
        // descriptors close.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        for (const auto &e : options.env) putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held the write ends, reading the output would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    bool typed = false;
    const auto type = [&] {
        if (typed || options.input.empty()) return;
        (void)!write(in[1], options.input.data(), options.input.size());
        typed = true;
    };
    if (!options.inputTerminal || options.inputAfter.empty()) type();
    // A terminal's master must stay open: its echo is read from it after the loop.
    const bool holdInput = options.keepInputOpen || options.inputTerminal;
    if (!holdInput) close(in[1]);
    const auto start = std::chrono::steady_clock::now();
    std::size_t interruptsSent = 0;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(options.timeoutSeconds);
    std::string pending[2];
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            // A program ended here is reported as 128 + 9 = 137.
            kill(pid, SIGKILL);
            break;
        }
        long long wait = left;
        if (interruptsSent < options.interruptAfterMs.size()) {
            const auto now = std::chrono::steady_clock::now();
            // Only the next entry is looked at: one set for 500 ms gives 20 after 480 ms, which
            // then caps the poll.
            const long long due =
                options.interruptAfterMs[interruptsSent] -
                std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
            if (due <= 0) {
                result.signalled = now;
                kill(pid, SIGINT);
                ++interruptsSent;
                continue;
            }
            wait = std::min(wait, due);
        }
        // poll ignores a negative descriptor, so a finished stream no longer wakes the loop.
        pollfd fds[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        if (poll(fds, 2, static_cast<int>(wait)) <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            // A pipe ends with 0; a pseudo-terminal's master fails with EIO once the other side is
            // closed. Both count as the end.
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            // Searches all of standard error so far, so a prompt split over two reads is still
            // found.
            if (options.inputTerminal && !typed &&
                result.err.find(options.inputAfter) != std::string::npos)
                type();
            if (!options.onLine) continue;
            std::string &lines = pending[i];
            lines.append(buffer, static_cast<std::size_t>(n));
            // One read may hold several lines or part of one. The rest waits in pending, and a
            // last line without a newline is not passed to onLine.
            for (auto nl = lines.find('\n'); nl != std::string::npos; nl = lines.find('\n')) {
                const int signal = options.onLine(lines.substr(0, nl));
                if (signal != 0) {
                    result.signalled = std::chrono::steady_clock::now();
                    kill(pid, signal);
                }
                lines.erase(0, nl + 1);
            }
        }
    }
    result.ended = std::chrono::steady_clock::now();
    if (options.inputTerminal) {
        // Without this the read could block once the echo is drained, if some process still has
        // the terminal open.
        fcntl(in[1], F_SETFL, O_NONBLOCK);
        char buffer[4096];
        for (ssize_t n; (n = read(in[1], buffer, sizeof buffer)) > 0;)
            result.terminal.append(buffer, static_cast<std::size_t>(n));
    }
    // Done before waitpid, so that a program still reading its input sees it end and can exit.
    if (holdInput) close(in[1]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace krt::test
