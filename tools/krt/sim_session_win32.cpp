// SPDX-License-Identifier: MIT
// `krt sim` on Windows: krt-sim serves the module over TCP on loopback (Windows has no
// pseudo-terminals) and its control line on a second loopback port. krt prints the tcp://
// port name to give --port or KRT_PORT, and turns the keys of its console (or the lines of a
// pipe) into commands of the control line, as on other systems.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "sim_session.h"
#include "system.h"

namespace krt::cli {
namespace {

inline constexpr int kStartWaitMs = 10000;
inline constexpr DWORD kReplyWaitMs = 2000;
inline constexpr DWORD kEndWaitMs = 1000;

// One line of the simulator's standard output within `waitMs`; false at its end, when the
// time is up or on Ctrl-C.
bool ReadChildLine(HANDLE pipe, std::string &line, int waitMs) {
    line.clear();
    const std::uint64_t end = sys::NowMs() + static_cast<std::uint64_t>(waitMs);
    for (;;) {
        DWORD available = 0;
        if (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == 0) return false;
        if (available == 0) {
            if (sys::NowMs() >= end || sys::Interrupted()) return false;
            Sleep(10);
            continue;
        }
        char c = 0;
        DWORD n = 0;
        if (ReadFile(pipe, &c, 1, &n, nullptr) == 0 || n == 0) return false;
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

// The control line of the simulator, a loopback TCP connection: one command, one reply line.
class ControlLine {
public:
    ~ControlLine() {
        if (socket_ != INVALID_SOCKET) closesocket(socket_);
        if (started_) WSACleanup();
    }
    // Connects to "tcp://127.0.0.1:PORT".
    bool Open(const std::string &url) {
        const std::string prefix = "tcp://127.0.0.1:";
        if (url.rfind(prefix, 0) != 0) return false;
        const int port = std::atoi(url.c_str() + prefix.size());
        if (port <= 0 || port > 65535) return false;
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
        started_ = true;
        socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (socket_ == INVALID_SOCKET) return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            return false;
        const DWORD wait = kReplyWaitMs;
        setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&wait),
                   sizeof wait);
        return true;
    }
    bool Ask(const std::string &command, std::string &reply) {
        const std::string line = command + "\n";
        reply.clear();
        bool answered = send(socket_, line.data(), static_cast<int>(line.size()), 0) ==
                        static_cast<int>(line.size());
        for (char c = 0; answered;) {
            if (recv(socket_, &c, 1, 0) != 1) {
                answered = false;
            } else if (c == '\n') {
                break;
            } else if (c != '\r') {
                reply += c;
            }
        }
        if (!answered) {
            reply = L("the simulator does not answer", "模拟器无应答");
            return false;
        }
        if (reply == "ok" || reply.rfind("ok ", 0) == 0) {
            reply = reply.size() > 3 ? reply.substr(3) : "";
            return true;
        }
        return false;
    }

private:
    SOCKET socket_ = INVALID_SOCKET;
    bool started_ = false;
};

// The bytes of standard input, read by a thread of their own so that the session can look at
// Ctrl-C and at the simulator while no key comes. On a console each key counts at once (no
// line editing, no echo; Ctrl-C still interrupts); the mode is restored when the object goes.
class KeyReader {
public:
    KeyReader() : input_(GetStdHandle(STD_INPUT_HANDLE)) {
        if (GetConsoleMode(input_, &saved_) != 0) {
            console_ = true;
            SetConsoleMode(input_,
                           saved_ & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
        }
        // The thread may still wait for a key when the session ends; the process ends then.
        std::thread([state = state_, input = input_, console = console_] {
            Read(state, input, console);
        }).detach();
    }
    ~KeyReader() {
        if (console_) SetConsoleMode(input_, saved_);
    }
    bool console() const { return console_; }
    // The next byte within `ms`: 1, 0 when none came, -1 at the end of the input.
    int Next(char &c, int ms) {
        std::unique_lock<std::mutex> lock(state_->mutex);
        state_->ready.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return !state_->bytes.empty() || state_->ended; });
        if (!state_->bytes.empty()) {
            c = state_->bytes.front();
            state_->bytes.pop_front();
            return 1;
        }
        return state_->ended ? -1 : 0;
    }

private:
    // Shared with the reading thread, which may outlive this object.
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::deque<char> bytes;
        bool ended = false;
    };
    static void Read(const std::shared_ptr<State> &state, HANDLE input, bool console) {
        for (;;) {
            char c = 0;
            DWORD n = 0;
            const bool got = ReadFile(input, &c, 1, &n, nullptr) != 0 && n == 1;
            std::lock_guard<std::mutex> lock(state->mutex);
            if (got) {
                state->bytes.push_back(c);
            } else if (GetLastError() != ERROR_OPERATION_ABORTED || !console) {
                state->ended = true;
            }
            state->ready.notify_all();
            if (state->ended) return;
            if (!got) Sleep(10);
        }
    }

    HANDLE input_;
    DWORD saved_ = 0;
    bool console_ = false;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A command line for CreateProcess: each part in quotes (paths here hold no quotes).
std::string CommandLine(const std::string &program, const std::vector<std::string> &args) {
    std::string line = "\"" + program + "\"";
    for (const auto &arg : args) line += " \"" + arg + "\"";
    return line;
}

}  // namespace

Outcome RunSimulatorSession(const Globals &g, const std::string &program,
                            std::vector<std::string> args, const std::string &link) {
    Outcome out;
    out.json.Add("command", "sim");
    if (!link.empty()) {
        out.status = kExitUsage;
        out.message =
            L("--link names a pseudo-terminal link, which Windows has not: the "
              "simulator serves a tcp:// port here",
              "--link 是伪终端的链接，Windows 上没有：这里模拟器通过 tcp:// 端口提供服务");
        return out;
    }
    args.insert(args.end(), {"--tcp", "127.0.0.1:0", "--control", "127.0.0.1:0"});

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    const HANDLE null = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr);
    if (CreatePipe(&readEnd, &writeEnd, &inherit, 0) == 0 || null == INVALID_HANDLE_VALUE) {
        out.status = kExitFile;
        out.message = Sub(L("cannot start {0}", "无法启动 {0}"), {program});
        return out;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The simulator reads nothing of this console: its keys are krt's.
    startup.hStdInput = null;
    startup.hStdOutput = writeEnd;
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION child{};
    std::string command = CommandLine(program, args);
    std::fflush(nullptr);
    const bool started = CreateProcessA(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &child) != 0;
    CloseHandle(writeEnd);
    CloseHandle(null);
    if (!started) {
        CloseHandle(readEnd);
        out.status = kExitFile;
        out.message = Sub(L("cannot start {0}", "无法启动 {0}"), {program});
        return out;
    }
    CloseHandle(child.hThread);
    // Ends the simulator (a Ctrl-C of this console reaches it too, and it ends by itself);
    // its template library is written by rename, so that an end never leaves it half written.
    const auto finish = [&](int status) {
        if (WaitForSingleObject(child.hProcess, sys::Interrupted() ? kEndWaitMs : 0) !=
            WAIT_OBJECT_0) {
            TerminateProcess(child.hProcess, 0);
            WaitForSingleObject(child.hProcess, kEndWaitMs);
        } else if (status < 0) {
            DWORD code = 0;
            GetExitCodeProcess(child.hProcess, &code);
            status = code == 0 ? kExitFile : static_cast<int>(code);
        }
        CloseHandle(child.hProcess);
        CloseHandle(readEnd);
        return status;
    };
    std::string port;
    std::string controlUrl;
    if (!ReadChildLine(readEnd, port, kStartWaitMs) || port.empty() ||
        !ReadChildLine(readEnd, controlUrl, kStartWaitMs)) {
        // krt-sim has said why on standard error.
        finish(-1);
        out.status = sys::Interrupted() ? kExitInterrupted : kExitFile;
        return out;
    }
    ControlLine control;
    if (!control.Open(controlUrl)) {
        out.status = finish(kExitFile);
        out.message = L("cannot open the simulator's control line", "无法打开模拟器的控制线");
        return out;
    }
    // The line cmd.exe takes as it is.
    sys::Write(stdout, "set KRT_PORT=" + port + "\n");
    std::fflush(stdout);
    KeyReader keys;
    Tell(g, Sub(L("a simulated module serves {0}; in another window: set KRT_PORT={0}, "
                  "then krt enroll 1",
                  "模拟模块在 {0} 上服务；在另一个窗口中：set KRT_PORT={0}，然后 krt enroll 1"),
                {port}));
    Tell(g, std::string(SimKeyHelp()) + (keys.console() ? "" : L(" (one a line)", "（每行一个）")));
    const ControlAsk ask = [&control](const std::string &c, std::string &reply) {
        return control.Ask(c, reply);
    };
    bool reading = true;
    std::string line;
    for (;;) {
        if (sys::Interrupted()) {
            out.status = finish(kExitInterrupted);
            return out;
        }
        if (WaitForSingleObject(child.hProcess, 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(child.hProcess, &code);
            finish(0);
            out.status = code == 0 ? kExitOk : kExitFile;
            out.message = L("the simulator has ended", "模拟器已结束");
            return out;
        }
        char c = 0;
        const int got = reading ? keys.Next(c, 200) : (Sleep(200), 0);
        if (got < 0) reading = false;  // no more keys: serve until Ctrl-C
        if (got <= 0) continue;
        std::string key;
        if (keys.console()) {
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
    return out;
}

}  // namespace krt::cli
