/* SPDX-License-Identifier: MIT */
// Simulated modules behind network ports, for the tests and benchmarks of the network link:
// the simulator's own TCP server (raw or RFC 2217), or the simulator on a pseudo-terminal
// bridged by an independent server: Debian's ser2net (raw and telnet(rfc2217) accepters) or
// pyserial's RFC 2217 port manager. Linux only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "fault.h"
#include "module.h"
#include "pty_server.h"
#include "tcp_server.h"

namespace krt::test {

enum class PeerKind { kSimRaw, kSimRfc2217, kSer2netRaw, kSer2netRfc2217, kPyserialRfc2217 };

const char *PeerName(PeerKind kind);
bool PeerSpeaksRfc2217(PeerKind kind);

struct PeerOptions {
    // The module's line rate, in units of 9600: what a raw server's line is set to, and for
    // moduleChecksRate what the module insists on (bytes at another rate arrive garbled).
    int multiplier = 12;
    bool moduleChecksRate = false;
    // The simulator's pseudo-terminal paces bytes at its rate (bridged peers only).
    bool pace = false;
};

class Peer {
public:
    ~Peer();
    // A started peer, or null with the reason in *why.
    static std::unique_ptr<Peer> Start(PeerKind kind, const PeerOptions &options, std::string *why);

    // The port name the library opens.
    const std::string &Url() const { return url_; }
    PeerKind Kind() const { return kind_; }

    template <typename F>
    void WithModule(F &&f) {
        if (tcp_) tcp_->WithModule(f);
        if (pty_) pty_->WithModule(f);
    }
    void InjectFault(const sim::Fault &fault);
    // The rate the module's line is set to now: what RFC 2217 set on the simulator's server,
    // or the termios of the pseudo-terminal a bridge drives.
    std::uint32_t LineBaud();
    // Ends the connection from the server's side at once: the simulator's server closes it,
    // a bridge is killed.
    void Drop();

private:
    Peer() = default;
    bool SpawnBridge(const PeerOptions &options, std::string *why);

    PeerKind kind_ = PeerKind::kSimRaw;
    std::string url_;
    std::unique_ptr<sim::TcpServer> tcp_;
    std::unique_ptr<sim::PtyServer> pty_;
    pid_t bridge_ = -1;
    std::string configPath_;
};

}  // namespace krt::test
