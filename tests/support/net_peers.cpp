// SPDX-License-Identifier: MIT
#include "net_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "pty_baud.h"

// Starts the far end of a network serial link for a test and tears it down again. Start either
// runs the simulator's own TCP server or puts the simulated module behind a pseudo-terminal and
// spawns a bridge process, pyserial's server or ser2net, that offers it on a loopback port. A
// successful start leaves a URL to connect to. Each peer holds either a TCP server or a terminal,
// and later calls act on whichever exists. The destructor also cleans up after a start that failed
// halfway.
extern char **environ;

namespace krt::test {
namespace {

using Clock = std::chrono::steady_clock;

// A port no one listens on now: bound, read back and let go. Another program may take it
// before the bridge does; the caller tries again then.
int FreePort() {
    // The port in the zeroed address is 0, so bind lets the kernel pick a free one and getsockname
    // reads it back. The result stays 0 when either call fails.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

// Whether something accepts connections on 127.0.0.1:port, tried until `within` passes.
bool Accepts(int port, std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        // Each try takes a new socket, because one whose connect failed cannot portably be used
        // again. A successful probe is closed at once, so the server sees a client come and go
        // before the real one.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts a program found through PATH and returns its process id, or -1 on failure. A `stdoutFd`
// of 0 or more becomes the child's standard output; a negative one leaves it inherited. The caller
// must reap the child.
pid_t Spawn(const std::vector<std::string> &args, int stdoutFd) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The first line the child writes to `fd`, read within `within`; "" when none comes.
std::string FirstLine(int fd, std::chrono::milliseconds within) {
    std::string line;
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        // Waiting in slices of 50 ms lets the loop notice the deadline even when the child stays
        // silent.
        if (poll(&p, 1, 50) <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing behind the newline is consumed. End of file before a
        // newline gives "", even if part of a line had arrived.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return "";
}

}  // namespace

const char *PeerName(PeerKind kind) {
    switch (kind) {
        case PeerKind::kSimRaw:
            return "SimRaw";
        case PeerKind::kSimRfc2217:
            return "SimRfc2217";
        case PeerKind::kSer2netRaw:
            return "Ser2netRaw";
        case PeerKind::kSer2netRfc2217:
            return "Ser2netRfc2217";
        case PeerKind::kPyserialRfc2217:
            return "PyserialRfc2217";
    }
    return "?";
}

bool PeerSpeaksRfc2217(PeerKind kind) {
    return kind == PeerKind::kSimRfc2217 || kind == PeerKind::kSer2netRfc2217 ||
           kind == PeerKind::kPyserialRfc2217;
}

// The bridge goes first, since it has the terminal open, and waitpid keeps it from lingering as a
// zombie.
Peer::~Peer() {
    if (bridge_ > 0) {
        kill(bridge_, SIGKILL);
        waitpid(bridge_, nullptr, 0);
    }
    if (!configPath_.empty()) {
        std::remove(configPath_.c_str());
        std::remove((configPath_ + ".pid").c_str());
    }
    if (tcp_) tcp_->Stop();
    if (pty_) pty_->Stop();
}

std::unique_ptr<Peer> Peer::Start(PeerKind kind, const PeerOptions &options, std::string *why) {
    std::unique_ptr<Peer> peer(new Peer);
    peer->kind_ = kind;
    // The rate is a multiple of 9600: a multiplier of 6 gives 57600.
    const std::uint32_t rate = static_cast<std::uint32_t>(options.multiplier) * 9600u;
    if (kind == PeerKind::kSimRaw || kind == PeerKind::kSimRfc2217) {
        sim::TcpServerOptions tcp;
        tcp.rfc2217 = kind == PeerKind::kSimRfc2217;
        if (options.moduleChecksRate) tcp.baud = rate;
        peer->tcp_ = std::make_unique<sim::TcpServer>(sim::ModuleOptions{}, tcp);
        if (!peer->tcp_->Start()) {
            *why = "the simulator cannot listen on 127.0.0.1";
            return nullptr;
        }
        peer->url_ = peer->tcp_->Url();
        return peer;
    }
    sim::ServerOptions pty;
    pty.pace = options.pace;
    if (options.moduleChecksRate) pty.baud = rate;
    peer->pty_ = std::make_unique<sim::PtyServer>(sim::ModuleOptions{}, pty);
    if (!peer->pty_->Start()) {
        *why = "cannot open a pseudo-terminal";
        return nullptr;
    }
    // Returning nullptr destroys the peer, which stops the terminal and removes what the bridge
    // left behind.
    if (!peer->SpawnBridge(options, why)) return nullptr;
    return peer;
}

bool Peer::SpawnBridge(const PeerOptions &options, std::string *why) {
    const std::string device = pty_->SlavePath();
    if (kind_ == PeerKind::kPyserialRfc2217) {
        int out[2];
        // Close-on-exec keeps the pipe's own descriptors out of the child; the copy made as its
        // standard output stays open.
        if (pipe2(out, O_CLOEXEC) != 0) return false;
        bridge_ = Spawn({KRT_PYTHON3, KRT_RFC2217_SERVER, device}, out[1]);
        // The parent must give up its write end, or a child that dies early would never show as
        // end of file and FirstLine would wait out its 10 seconds.
        close(out[1]);
        const std::string line = FirstLine(out[0], std::chrono::seconds(10));
        close(out[0]);
        if (bridge_ < 0 || line.empty()) {
            *why = "pyserial's RFC 2217 server did not start (python3-serial missing?)";
            return false;
        }
        url_ = "rfc2217://127.0.0.1:" + line;
        return true;
    }
    // ser2net takes its port from its configuration: a free one is chosen, and another one
    // when something took it first.
    const bool telnet = kind_ == PeerKind::kSer2netRfc2217;
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int port = FreePort();
        // Process id and port in the name keep test processes running side by side apart.
        configPath_ =
            "/tmp/krt-ser2net-" + std::to_string(getpid()) + "-" + std::to_string(port) + ".yaml";
        {
            // The inner scope closes the stream, so the whole configuration is on disk before
            // ser2net reads it.
            std::ofstream config(configPath_);
            config << "%YAML 1.1\n---\n"
                   << "connection: &krt\n"
                   << "    accepter: " << (telnet ? "telnet(rfc2217),tcp," : "tcp,") << "127.0.0.1,"
                   << port << "\n"
                   << "    connector: serialdev," << device << "," << options.multiplier * 9600
                   << "n82,local\n"
                   << "    options:\n"
                   << "      kickolduser: true\n"
                   // ser2net holds bytes from the line back for up to 20 ms by default, to
                   // send them in fewer packets; a module's replies are small and awaited.
                   << "      chardelay: false\n";
        }
        bridge_ = Spawn({"ser2net", "-n", "-c", configPath_, "-P", configPath_ + ".pid"}, -1);
        if (bridge_ < 0) {
            *why = "ser2net cannot be started";
            return false;
        }
        if (Accepts(port, std::chrono::seconds(5))) {
            url_ = std::string(telnet ? "rfc2217" : "tcp") + "://127.0.0.1:" + std::to_string(port);
            return true;
        }
        kill(bridge_, SIGKILL);
        waitpid(bridge_, nullptr, 0);
        // A reaped id may be given to another process, so it is forgotten before anything can kill
        // it again.
        bridge_ = -1;
        std::remove(configPath_.c_str());
        std::remove((configPath_ + ".pid").c_str());
    }
    configPath_.clear();
    *why = "ser2net did not accept connections";
    return false;
}

// Behind a bridge the fault strikes on the terminal side, and the client sees it only through the
// bridge.
void Peer::InjectFault(const sim::Fault &fault) {
    if (tcp_) tcp_->InjectFault(fault);
    if (pty_) pty_->InjectFault(fault);
}

std::uint32_t Peer::LineBaud() {
    if (tcp_) return tcp_->Settings().baud;
    // Opening the terminal must neither make it this process's controlling terminal nor block. A
    // result of 0 means it could not be opened.
    const int fd = open(pty_->SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    const std::uint32_t baud = sim::TerminalBaud(fd);
    close(fd);
    return baud;
}

// The simulator's server loses only its client, whereas a bridge is killed and not restarted, so
// its URL stops answering while the module behind the terminal keeps running.
void Peer::Drop() {
    if (tcp_) tcp_->DropClient();
    if (bridge_ > 0) {
        kill(bridge_, SIGKILL);
        waitpid(bridge_, nullptr, 0);
        bridge_ = -1;
    }
}

}  // namespace krt::test
