// SPDX-License-Identifier: MIT
#include "tcp_control.h"

#include <utility>

#include "control_commands.h"

namespace krt::sim {
namespace {

// Answers text commands for a simulated module over TCP, one client at a time. Start() opens the
// listener and a thread that accepts a client, gathers its bytes into lines, passes each line
// through Execute() and sends back the reply with a line end. The commands act on the server
// object given at construction, which must outlive this one. Stop() raises a flag that the thread
// looks at between waits, joins the thread and only then closes the listener.
constexpr int kPollMs = 50;

}  // namespace

TcpControl::TcpControl(TcpServer &server, std::string host, std::uint16_t port)
    : server_(server), host_(std::move(host)), port_(port) {}

TcpControl::~TcpControl() {
    Stop();
}

bool TcpControl::Start() {
    listener_ = Listen(host_, port_);
    if (listener_ == kNoSocket) return false;
    // With port 0 the system picks the port, so the real one is read back for Url().
    port_ = BoundPort(listener_);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void TcpControl::Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ != kNoSocket) CloseSocket(listener_);
    listener_ = kNoSocket;
}

std::string TcpControl::Url() const {
    // An IPv6 host holds colons of its own; brackets keep them apart from the one before the port.
    const std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    return "tcp://" + host + ":" + std::to_string(port_);
}

std::string TcpControl::Execute(const std::string &line) {
    const std::vector<std::string> words = ControlWords(line);
    if (words.empty()) return "error empty command";
    if (words[0] == "reset") return "error reset is not served on a TCP control line";
    const std::string reply = RunControlCommand(server_, words);
    return reply.empty() ? "error unknown command: " + line : reply;
}

void TcpControl::Serve() {
    while (!stop_) {
        if (!WaitReadable(listener_, kPollMs)) continue;
        const Socket client = accept(listener_, nullptr, nullptr);
        if (client == kNoSocket) continue;
        ServeClient(client);
        CloseSocket(client);
    }
}

void TcpControl::ServeClient(Socket client) {
    std::string pending;
    std::uint8_t buffer[256];
    while (!stop_) {
        if (!WaitReadable(client, kPollMs)) continue;
        const long n = Receive(client, buffer, sizeof buffer);
        if (n <= 0) return;
        for (long i = 0; i < n; ++i) {
            const char c = static_cast<char>(buffer[i]);
            if (c == '\r') continue;
            if (c != '\n') {
                // Bytes beyond the limit are dropped up to the line end, which bounds the memory
                // one line can take.
                if (pending.size() < kMaxControlLine) pending.push_back(c);
                continue;
            }
            const std::string reply = Execute(pending) + "\n";
            pending.clear();
            if (!SendAll(client, reinterpret_cast<const std::uint8_t *>(reply.data()),
                         reply.size()))
                return;
        }
    }
}

}  // namespace krt::sim
