// SPDX-License-Identifier: MIT
// `krt sim` on POSIX systems: krt-sim as a child with a control line on a pseudo-terminal of
// its own; the keys of this terminal become its commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "sim_session.h"
#include "system.h"

namespace krt::cli {
namespace {

// Starts the simulator as a child process and passes keys on to it. The child writes to a pipe,
// and its first line there is the port, which is shown to the user before the control line is
// opened. A loop then waits on the pipe and on standard input; Key turns keys or words into
// commands, and ControlLine sends each one and reads one reply. `finish` stops and reaps the
// child, closes the pipe and removes the temporary directory; the branch for a child that ended by
// itself does this work without the signal.
inline constexpr int kStartWaitMs = 10000;
inline constexpr int kReplyWaitMs = 2000;

// Reads one line from `fd` within `waitMs`; false at its end or when the time is up.
bool ReadLineFrom(int fd, std::string &line, int waitMs) {
    line.clear();
    // One deadline for the whole line, not for each byte, so slow input cannot stretch the wait.
    const std::uint64_t end = sys::NowMs() + static_cast<std::uint64_t>(waitMs);
    for (;;) {
        const std::uint64_t now = sys::NowMs();
        if (now >= end) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(end - now));
        if (ready < 0 && errno == EINTR) {
            if (sys::Interrupted()) return false;
            continue;
        }
        if (ready <= 0) return false;
        char c = 0;
        // Reading single bytes leaves anything after the newline in the descriptor for the next
        // read.
        const ssize_t n = read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

// The control line of the simulator: one command, one reply line.
class ControlLine {
public:
    ~ControlLine() {
        if (fd_ >= 0) close(fd_);
    }
    bool Open(const std::string &path) {
        // O_NOCTTY keeps this terminal from becoming the controlling one of krt.
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return false;
        termios t{};
        // Raw mode stops the terminal from echoing replies back as input and from changing line
        // ends.
        if (tcgetattr(fd_, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
        return true;
    }
    // The reply without "ok", or false with the simulator's reason in `reply`.
    bool Ask(const std::string &command, std::string &reply) {
        const std::string line = command + "\n";
        if (write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()) ||
            !ReadLineFrom(fd_, reply, kReplyWaitMs)) {
            reply = L("the simulator does not answer", "模拟器无应答");
            return false;
        }
        // `ok 1,2,5` leaves 1,2,5 and a bare `ok` leaves empty text; anything else is kept whole
        // as the reason for the failure.
        if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
            reply = reply.size() > 3 ? reply.substr(3) : "";
            return true;
        }
        return false;
    }

private:
    int fd_ = -1;
};

// This terminal without line editing or echo, so that each key counts at once; Ctrl-C still
// interrupts. Restored when the object goes.
class KeyMode {
public:
    explicit KeyMode(bool terminal) {
        if (!terminal || tcgetattr(0, &saved_) != 0) return;
        termios keys = saved_;
        // ISIG is left as it was, which is why Ctrl-C still sends its signal.
        keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        keys.c_cc[VMIN] = 1;
        keys.c_cc[VTIME] = 0;
        // Stays false when the change failed, so the destructor puts back only settings that were
        // really replaced.
        active_ = tcsetattr(0, TCSANOW, &keys) == 0;
    }
    ~KeyMode() {
        if (active_) tcsetattr(0, TCSANOW, &saved_);
    }

private:
    termios saved_{};
    bool active_ = false;
};

// Whether `link` is a link to a terminal that is in use (a simulator keeps its slave open;
// the terminal of one that has ended is gone).
bool ServedLink(const std::string &link, std::string &target) {
    struct stat st {};
    // lstat looks at the link itself; a plain file or a missing path is no served link.
    if (lstat(link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    char buffer[4096];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return false;
    target.assign(buffer, static_cast<std::size_t>(n));
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // A target that is gone fails to open and counts as free, but EBUSY means that something is
    // there and held.
    if (fd < 0) return errno == EBUSY;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

}  // namespace

Outcome RunSimulatorSession(const Globals &g, const std::string &program,
                            std::vector<std::string> args, const std::string &link) {
    Outcome out;
    out.json.Add("command", "sim");
    std::string target;
    if (!link.empty() && ServedLink(link, target)) {
        out.status = kExitNoModule;
        out.message = Sub(L("{0} is the port of a simulator that is running ({1}): stop it "
                            "first, or give another --link",
                            "{0} 是正在运行的模拟器的端口（{1}）：请先停止它，或换一个 --link"),
                          {link, target});
        return out;
    }
    std::error_code ec;
    const std::string temp = std::filesystem::temp_directory_path(ec).string();
    std::string dir;
    std::string error;
    if (!sys::MakeTemporaryDirectory(ec ? "/tmp" : temp, "krt-sim-", dir, error)) {
        out.status = kExitFile;
        out.message =
            Sub(L("cannot make a directory for the control line: {0}", "无法为控制线创建目录：{0}"),
                {error});
        return out;
    }
    const std::string controlPath = dir + "/control";
    if (!link.empty()) {
        args.push_back("--link");
        args.push_back(link);
    }
    args.push_back("--control");
    args.push_back(controlPath);

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        sys::RemoveTree(dir);
        out.status = kExitFile;
        out.message = std::strerror(errno);
        return out;
    }
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        // The simulator reads nothing of this terminal: its keys are krt's.
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    const int simOut = pipeFds[0];
    const auto finish = [&](int status) {
        if (child > 0) {
            kill(child, SIGTERM);
            int raw = 0;
            while (waitpid(child, &raw, 0) < 0 && errno == EINTR) {
            }
            if (status < 0) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : kExitFile;
        }
        close(simOut);
        sys::RemoveTree(dir);
        return status;
    };
    std::string port;
    if (child < 0 || !ReadLineFrom(simOut, port, kStartWaitMs) || port.empty()) {
        const int status = finish(-1);
        // krt-sim has said why on standard error, unless it could not be run at all.
        out.status = sys::Interrupted() ? kExitInterrupted : kExitFile;
        if (child < 0 || status == 127)
            out.message = Sub(L("cannot start {0}", "无法启动 {0}"), {program});
        return out;
    }
    const std::string shown = link.empty() ? port : link;
    // The line a shell can take as it is: eval "$(krt sim | head -n 1)".
    sys::Write(stdout, "export KRT_PORT=" + shown + "\n");
    ControlLine control;
    if (!control.Open(controlPath)) {
        out.status = finish(kExitFile);
        out.message = L("cannot open the simulator's control line", "无法打开模拟器的控制线");
        return out;
    }
    const bool terminal = sys::IsTerminal(stdin);
    Tell(g, Sub(L("a simulated module serves {0}; in another terminal: export KRT_PORT={0}, "
                  "then krt enroll 1",
                  "模拟模块在 {0} 上服务；在另一个终端中：export KRT_PORT={0}，然后 krt enroll 1"),
                {shown}));
    Tell(g, std::string(SimKeyHelp()) + (terminal ? "" : L(" (one a line)", "（每行一个）")));
    const ControlAsk ask = [&control](const std::string &command, std::string &reply) {
        return control.Ask(command, reply);
    };
    KeyMode keys(terminal);
    bool reading = true;
    std::string line;
    for (;;) {
        if (sys::Interrupted()) {
            out.status = finish(kExitInterrupted);
            return out;
        }
        pollfd fds[2] = {{simOut, POLLIN, 0}, {reading ? 0 : -1, POLLIN, 0}};
        const int ready = poll(fds, 2, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            char drop[256];
            if (read(simOut, drop, sizeof drop) <= 0) {
                // The simulator has ended by itself.
                int raw = 0;
                waitpid(child, &raw, 0);
                close(simOut);
                sys::RemoveTree(dir);
                out.status = WIFEXITED(raw) && WEXITSTATUS(raw) == 0 ? kExitOk : kExitFile;
                out.message = L("the simulator has ended", "模拟器已结束");
                return out;
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP)) == 0) continue;
        char c = 0;
        const ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reading = false;  // no more keys: serve until Ctrl-C
            continue;
        }
        std::string key;
        if (terminal) {
            key = std::string(1, c);
        } else if (c != '\n') {
            if (c != '\r') line += c;
            continue;
        } else {
            key.swap(line);
        }
        if (!SimKey(g, ask, key)) break;
    }
    out.status = finish(kExitOk);
    if (out.status == 0 || out.status == 128 + SIGTERM) out.status = kExitOk;
    return out;
}

}  // namespace krt::cli
