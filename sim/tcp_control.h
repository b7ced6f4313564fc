/* SPDX-License-Identifier: MIT */
// The control line of krt-sim --tcp: the text commands of the pseudo-terminal's control line
// (control.h) on a TCP port of their own, one client at a time, for systems without
// pseudo-terminals (krt sim on Windows types its keys here). One command a line, one reply
// line each. `reset` is not served: it would rebuild the module and may remove a file, and a
// TCP port is open to every program of the machine; the other commands only steer the
// module that this server's clients can reach anyway.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "sockets.h"
#include "tcp_server.h"

namespace krt::sim {

class TcpControl {
public:
    TcpControl(TcpServer &server, std::string host, std::uint16_t port);
    ~TcpControl();
    TcpControl(const TcpControl &) = delete;
    TcpControl &operator=(const TcpControl &) = delete;

    // Listens and starts serving; false when the address cannot be had.
    bool Start();
    void Stop();
    // "tcp://HOST:PORT" of the control line.
    std::string Url() const;
    // The reply to one command line (without its line end).
    std::string Execute(const std::string &line);

private:
    void Serve();
    void ServeClient(Socket client);

    TcpServer &server_;
    std::string host_;
    std::uint16_t port_;
    Socket listener_ = kNoSocket;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace krt::sim
