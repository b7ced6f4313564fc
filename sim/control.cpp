// SPDX-License-Identifier: MIT
#include "control.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "control_commands.h"
#include "pty.h"

namespace krt::sim {
namespace {

// A decimal number without sign, or false.
bool ParseCount(const std::string &text, long &value) {
    // The upper bound fits an int, so callers can cast the result to int without losing digits.
    return ParseDecimal(text, 0, 999999999, value);
}

// A name for a file in the working directory: no directories, nothing hidden.
bool IsPlainFileName(const std::string &name) {
    // A leading dot is refused here and a slash is not in the set below, so the name cannot leave
    // the working directory. "lib_1.bin" passes, while "..", "a/b" and a name of 65 characters do
    // not.
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// Gives up when `stop` is set while the client does not read.
bool WriteAll(int fd, const std::string &text, const volatile std::sig_atomic_t &stop) {
    std::size_t done = 0;
    while (done < text.size()) {
        if (stop != 0) return false;
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // The descriptor is non-blocking, so a full buffer shows up as EAGAIN. The wait for
            // room lasts 100 ms at most, which brings the loop back to the test of `stop`.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The pseudo-terminal of the control line, in raw mode, with a link to its slave side. Like
// the simulator's own, it keeps a slave descriptor open so that clients may come and go.
class ControlPty {
public:
    ~ControlPty() {
        if (!linkPath_.empty()) RemoveLink(linkPath_, slavePath_);
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    bool Open(const std::string &linkPath, bool replaceLive, std::string &why) {
        if (!OpenRawPty(O_NONBLOCK, master_, slave_, slavePath_)) {
            why = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
            return false;
        }
        if (!PlaceLink(linkPath, slavePath_, replaceLive, &why)) return false;
        // Set only once the link is in place, because the destructor removes a link whenever this
        // is non-empty. After a failed PlaceLink it must leave the path alone.
        linkPath_ = linkPath;
        return true;
    }

    int master() const { return master_; }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::string linkPath_;
};

}  // namespace

Controller::Controller(ModuleOptions module, ServerOptions server)
    : module_(std::move(module)), serverOptions_(std::move(server)) {}

bool Controller::Start() {
    return Restart(module_, serverOptions_);
}

// May be called repeatedly: without a server it does nothing. Afterwards server_ is null, so
// server() must not be used until a later start succeeds.
void Controller::Stop() {
    if (server_) server_->Stop();
    server_.reset();
}

// The old simulator goes first, taking its link with it; the new one links the same path to
// its own pseudo-terminal.
bool Controller::Restart(const ModuleOptions &module, const ServerOptions &server) {
    Stop();
    server_ = std::make_unique<PtyServer>(module, server);
    startError_.clear();
    if (server_->Start()) return true;
    // The reason is copied out before Stop destroys the server it comes from.
    startError_ = server_->linkError();
    Stop();
    return false;
}

std::string Controller::Reset(const std::vector<std::string> &words) {
    // Settings are gathered in copies, and the running simulator is stopped only after all words
    // have been accepted. A bad setting thus returns an error with the old simulator still running
    // and unchanged.
    ModuleOptions module = module_;
    ServerOptions server = serverOptions_;
    bool freshStore = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        if (eq == std::string::npos) return "error expected KEY=VALUE: " + words[i];
        const std::string key = words[i].substr(0, eq);
        const std::string value = words[i].substr(eq + 1);
        long number = 0;
        std::vector<std::uint8_t> bytes;
        // Each branch tests the key together with its value, so a known key with a bad value drops
        // through to the final else: "pages=0" gives "error bad setting: pages=0". When a key is
        // repeated, the last one counts.
        if (key == "password" && ParseHexBytes(value, bytes) && bytes.size() == 4) {
            for (std::size_t b = 0; b < 4; ++b) module.password[b] = bytes[b];
        } else if (key == "code-set" && (value == "base" || value == "plus30")) {
            module.codeSet = value == "base" ? CodeSet::Base : CodeSet::Plus30;
        } else if (key == "finger" && ParseCount(value, number)) {
            module.finger = static_cast<int>(number);
        } else if (key == "pace" && (value == "0" || value == "1")) {
            server.pace = value == "1";
        } else if (key == "pages" && ParseCount(value, number) && number >= 1 && number <= 65536) {
            module.pages = static_cast<int>(number);
        } else if (key == "store" && IsPlainFileName(value)) {
            module.storePath = value;
        } else if (key == "fresh-store" && (value == "0" || value == "1")) {
            freshStore = value == "1";
        } else {
            return "error bad setting: " + words[i];
        }
    }
    // The old module lets go of its library file before it is removed or read again.
    Stop();
    // When no store= was given, storePath is still the one of the command line, and that file is
    // removed. The result of unlink is ignored, so a file that does not exist yet is no error.
    if (freshStore && !module.storePath.empty()) unlink(module.storePath.c_str());
    if (!Restart(module, server))
        return "error cannot start the simulator" +
               (startError_.empty() ? std::string() : ": " + startError_);
    std::string storeError;
    // A start can succeed although the library file is unusable, so the module is asked
    // separately. On an error the simulator is stopped, and commands such as raw get "error no
    // simulator" until a reset succeeds.
    server_->WithModule([&storeError](Module &m) { storeError = m.storeError(); });
    if (!storeError.empty()) {
        Stop();
        return "error " + storeError;
    }
    return "ok";
}

std::string Controller::Execute(const std::string &line) {
    const std::vector<std::string> words = ControlWords(line);
    if (words.empty()) return "error empty command";
    if (words[0] == "ping" && words.size() == 1) return "ok";
    if (words[0] == "reset") return Reset(words);
    if (!server_) return "error no simulator";
    // The pseudo-terminal server's own: the idle gaps of its paced line.
    if (words[0] == "gaps" && words.size() == 1) {
        std::string list;
        for (const PtyServer::IdleGap &gap : server_->IdleGaps())
            list +=
                (list.empty() ? "" : ",") +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::microseconds>(gap.length()).count());
        return list.empty() ? "ok" : "ok " + list;
    }
    const std::string reply = RunControlCommand(*server_, words);
    return reply.empty() ? "error unknown command: " + line : reply;
}

int ServeControlled(const ModuleOptions &module, const ServerOptions &server,
                    const std::vector<Fault> &faults, const Fault *persistent,
                    const std::string &controlPath, const volatile std::sig_atomic_t &stop) {
    Controller controller(module, server);
    if (!controller.Start()) {
        const std::string &why = controller.startError();
        std::fprintf(stderr, "krt-sim: %s\n",
                     why.empty() ? "cannot open a pseudo-terminal" : why.c_str());
        return 1;
    }
    // A --store that cannot be used stops the program, as without a control line.
    std::string storeError;
    controller.server().WithModule([&storeError](Module &m) { storeError = m.storeError(); });
    if (!storeError.empty()) {
        std::fprintf(stderr, "krt-sim: %s\n", storeError.c_str());
        controller.Stop();
        return 1;
    }
    for (const Fault &fault : faults) controller.server().InjectFault(fault);
    if (persistent != nullptr) controller.server().SetPersistentFault(*persistent);
    ControlPty line;
    std::string why;
    if (!line.Open(controlPath, server.forceLink, why)) {
        std::fprintf(stderr, "krt-sim: control line: %s\n", why.c_str());
        controller.Stop();
        return 1;
    }
    std::printf("%s\n", controller.server().SlavePath().c_str());
    std::fflush(stdout);

    std::string pending;
    while (stop == 0) {
        pollfd p{line.master(), POLLIN, 0};
        // A bounded wait, so that a stop request is seen even when no signal interrupts poll.
        const int ready = poll(&p, 1, 200);
        if (ready <= 0) continue;
        char buffer[256];
        const ssize_t n = read(line.master(), buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            usleep(10000);  // no client holds the line: wait a little for one
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buffer[i];
            if (c == '\r') continue;
            if (c != '\n') {
                if (pending.size() < kMaxControlLine) pending.push_back(c);
                continue;
            }
            if (!WriteAll(line.master(), controller.Execute(pending) + "\n", stop)) break;
            pending.clear();
        }
    }
    controller.Stop();
    return 0;
}

}  // namespace krt::sim
