/* SPDX-License-Identifier: MIT */
// Serves a Module over TCP, as a serial device server with the module on its line would: raw
// bytes, or Telnet with the COM-port-control option of RFC 2217 (the client sets the line's
// rate and framing and purges the server's buffers). One client at a time, as a line has one
// end; the next is taken when it leaves. Builds on POSIX and Winsock, so that the Windows build
// of the simulator serves it too. The Telnet side here is the simulator's own, written apart
// from the library's, so that a mistake on one side is caught by the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "frame_codec.h"
#include "module.h"
#include "reply_fault.h"
#include "sockets.h"

namespace krt::sim {

struct TcpServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: the system picks one (see Port())
    bool rfc2217 = false;
    // The module's own line rate in bits per second (0: any). With RFC 2217, bytes that come
    // while the client has set the line to another rate are garbled and go unanswered.
    std::uint32_t baud = 0;
    // Send each reply, and hand each command to the module, no faster than the line's rate
    // allows (11 bits a byte): the rate the client set over RFC 2217, else `baud`, else
    // 57600 baud.
    bool pace = false;
};

// The line settings a client made over RFC 2217, in the option's numbering (parity 1 none,
// stop size 1 one, 2 two); 0 where it made none. purges counts requests to purge the
// server's receive buffer, transmitPurges those that named its transmit buffer.
struct LineSettings {
    std::uint32_t baud = 0;
    int dataSize = 0;
    int parity = 0;
    int stopSize = 0;
    int purges = 0;
    int transmitPurges = 0;
};

class TcpServer {
public:
    explicit TcpServer(ModuleOptions module = {}, TcpServerOptions options = {});
    ~TcpServer();
    TcpServer(const TcpServer &) = delete;
    TcpServer &operator=(const TcpServer &) = delete;

    // Listens and starts serving; false when the address cannot be had.
    bool Start();
    void Stop();

    std::uint16_t Port() const { return port_; }
    // "tcp://HOST:PORT" or "rfc2217://HOST:PORT", the port name the library opens.
    std::string Url() const;

    void InjectFault(const Fault &fault);  // for the next reply
    void SetPersistentFault(const Fault &fault);
    void ClearFaults();
    // Closes the connection of the client being served now (it may connect again).
    void DropClient();

    LineSettings Settings();
    // Clients accepted since the start.
    int Connections() const { return connections_.load(); }
    std::vector<std::uint8_t> RawReceived();  // the data bytes the module received
    void ClearRecords();

    template <typename F>
    void WithModule(F &&f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f(module_);
    }

private:
    void Serve();
    void ServeClient(Socket client);
    // Telnet: takes the commands out of `bytes`, answering them; returns the data bytes.
    std::vector<std::uint8_t> Decode(Socket client, const std::uint8_t *bytes, std::size_t count);
    void Negotiate(Socket client, std::uint8_t verb, std::uint8_t option);
    void SubNegotiation(Socket client);
    void Deliver(Socket client, const std::vector<std::uint8_t> &bytes);
    bool SendReply(Socket client, std::vector<std::uint8_t> reply);  // false: hung up
    bool SendData(Socket client, const std::vector<std::uint8_t> &data);
    bool SendChunk(Socket client, const std::uint8_t *bytes, std::size_t count);
    // With `pace`, waits for `bytes` bytes to cross the line; false when stopped meanwhile.
    bool Pace(std::size_t bytes);

    Module module_;
    TcpServerOptions options_;
    FrameReader reader_;
    std::mutex mutex_;
    ReplyFaults faults_;
    LineSettings settings_;
    std::vector<std::uint8_t> raw_;
    Socket listener_ = kNoSocket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::atomic<int> connections_{0};
    bool vanished_ = false;  // the serving thread's own
    // Telnet receive state of the client being served (serving thread only).
    int telnetState_ = 0;
    std::uint8_t verb_ = 0;
    std::vector<std::uint8_t> sub_;
    bool sentDo_[256] = {};
    bool sentWill_[256] = {};
    std::thread thread_;
};

}  // namespace krt::sim
