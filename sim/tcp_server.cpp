// SPDX-License-Identifier: MIT
#include "tcp_server.h"

#include <algorithm>
#include <chrono>

#include "reply_fault.h"

namespace krt::sim {
namespace {

// Plays a serial module behind a TCP port, as a plain byte stream or as an RFC 2217 (telnet COM
// port control) server. One thread serves one client at a time: Decode() strips the telnet
// sequences, Deliver() feeds the data to the module, and the replies pass through faults, pacing
// and escaping on their way out. Other threads inject faults and read records under mutex_, which
// the serving thread does not hold while it sends or sleeps. Requests to stop or drop the client
// are flags that it polls between waits.
constexpr std::uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                       kSe = 240;
constexpr std::uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;
constexpr int kPollMs = 20;
// The line rate of --pace when neither the client nor --baud gave one.
constexpr std::uint32_t kDefaultPaceBaud = 57600;
// Subnegotiations longer than this are cut (none this server reads is longer than 6 bytes).
constexpr std::size_t kSubLimit = 64;

// Where Decode() stands in the stream: in plain data, after a 255, after a verb whose option is
// still to come, inside a subnegotiation, or after a 255 inside one.
enum TelnetState { kData, kCommand, kOption, kSub, kSubCommand };

// What a receiver clocked at the wrong rate makes of a byte, as on the pseudo-terminal.
std::uint8_t Garbled(std::uint8_t byte) {
    // Multiplying by an odd number and XORing keeps different bytes different: 0x01 gives 0x9D ^
    // 0xA5 = 0x38.
    return static_cast<std::uint8_t>((byte * 0x9Du) ^ 0xA5u);
}

// The options this server accepts in both directions. COM port control is not among them, as it is
// accepted only when the client offers it.
bool Ours(std::uint8_t option) {
    return option == kBinary || option == kSuppressGoAhead;
}

}  // namespace

TcpServer::TcpServer(ModuleOptions module, TcpServerOptions options)
    : module_(AtLineRate(module, options.baud)), options_(std::move(options)) {}

TcpServer::~TcpServer() {
    Stop();
}

bool TcpServer::Start() {
    listener_ = Listen(options_.host, options_.port);
    if (listener_ == kNoSocket) return false;
    port_ = BoundPort(listener_);
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void TcpServer::Stop() {
    stop_ = true;
    // The thread must have ended before the listener is closed, since it waits on that socket.
    // After a hang-up the listener is already kNoSocket and is not closed twice.
    if (thread_.joinable()) thread_.join();
    if (listener_ != kNoSocket) CloseSocket(listener_);
    listener_ = kNoSocket;
}

std::string TcpServer::Url() const {
    const std::string host =
        options_.host.find(':') != std::string::npos ? "[" + options_.host + "]" : options_.host;
    return (options_.rfc2217 ? "rfc2217://" : "tcp://") + host + ":" + std::to_string(port_);
}

void TcpServer::InjectFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.Inject(module_, fault);
}

void TcpServer::SetPersistentFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.SetPersistent(module_, fault);
}

void TcpServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.Clear(module_);
}

void TcpServer::DropClient() {
    // Only raises the flag; the serving thread leaves its client loop at the next check and closes
    // the socket itself. Accepting a client clears the flag, so a drop asked for while nobody is
    // connected does not hit the next client.
    drop_ = true;
}

LineSettings TcpServer::Settings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
}

std::vector<std::uint8_t> TcpServer::RawReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

void TcpServer::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.clear();
}

// Sleeps for the time the line needs for `bytes`, at 11 bits each; false only when the server is
// stopping. The client's rate comes first, then the module's own, then the default: 16 bytes at
// 57600 take 16 * 11000000 / 57600 = 3055 microseconds.
bool TcpServer::Pace(std::size_t bytes) {
    if (!options_.pace || bytes == 0) return !stop_;
    std::uint32_t baud = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        baud = settings_.baud;
    }
    if (baud == 0) baud = options_.baud;
    if (baud == 0) baud = kDefaultPaceBaud;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(static_cast<long long>(bytes) * 11'000'000LL /
                                                 static_cast<long long>(baud));
    // In short steps, so that a stop is not held up by a long reply.
    while (!stop_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - std::chrono::steady_clock::now(), std::chrono::milliseconds(kPollMs)));
    return !stop_;
}

void TcpServer::Serve() {
    while (!stop_) {
        if (vanished_ || !WaitReadable(listener_, kPollMs)) {
            // With the line gone there is no listener to wait on, so this sleep keeps the loop
            // from spinning until Stop().
            if (vanished_) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        const Socket client = accept(listener_, nullptr, nullptr);
        if (client == kNoSocket) continue;
        const int on = 1;
        // Replies are short, and without this TCP could hold one back while earlier data is
        // unacknowledged.
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on),
                   sizeof on);
        ++connections_;
        drop_ = false;
        // Decoder, negotiation and frame state belong to one connection. A sequence or frame that
        // the last client left half sent must not swallow the first bytes of this one.
        telnetState_ = kData;
        sub_.clear();
        for (int i = 0; i < 256; ++i) sentDo_[i] = sentWill_[i] = false;
        reader_ = FrameReader();
        if (options_.rfc2217) {
            // Binary both ways, no go-aheads, and the client's COM port control.
            const std::uint8_t hello[] = {kIac, kDo, kComPort,        kIac, kWill, kBinary,
                                          kIac, kDo, kBinary,         kIac, kWill, kSuppressGoAhead,
                                          kIac, kDo, kSuppressGoAhead};
            sentDo_[kComPort] = sentDo_[kBinary] = sentDo_[kSuppressGoAhead] = true;
            sentWill_[kBinary] = sentWill_[kSuppressGoAhead] = true;
            SendAll(client, hello, sizeof hello);
        }
        ServeClient(client);
        // After a hang-up SendReply() has closed this socket already, and its number may since
        // belong to another one.
        if (!vanished_) CloseSocket(client);
    }
}

void TcpServer::ServeClient(Socket client) {
    std::uint8_t buffer[4096];
    while (!stop_ && !drop_) {
        if (!WaitReadable(client, kPollMs)) continue;
        const long n = Receive(client, buffer, sizeof buffer);
        if (n <= 0) return;
        const std::size_t count = static_cast<std::size_t>(n);
        if (options_.rfc2217)
            Deliver(client, Decode(client, buffer, count));
        else
            Deliver(client, std::vector<std::uint8_t>(buffer, buffer + count));
        if (vanished_) return;
    }
}

// Returns the data bytes and acts on the telnet sequences among them. The state lives in members,
// so a sequence split between two receives is still understood. A doubled 255 stands for one data
// byte: 1, 255, 255, 2 yields 1, 255, 2.
std::vector<std::uint8_t> TcpServer::Decode(Socket client, const std::uint8_t *bytes,
                                            std::size_t count) {
    std::vector<std::uint8_t> data;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t b = bytes[i];
        switch (telnetState_) {
            case kData:
                if (b == kIac)
                    telnetState_ = kCommand;
                else
                    data.push_back(b);
                break;
            case kCommand:
                if (b == kIac) {
                    data.push_back(b);
                    telnetState_ = kData;
                } else if (b >= kWill && b <= kDont) {
                    verb_ = b;
                    telnetState_ = kOption;
                } else if (b == kSb) {
                    sub_.clear();
                    telnetState_ = kSub;
                } else {
                    telnetState_ = kData;
                }
                break;
            case kOption:
                Negotiate(client, verb_, b);
                telnetState_ = kData;
                break;
            case kSub:
                if (b == kIac)
                    telnetState_ = kSubCommand;
                else if (sub_.size() < kSubLimit)
                    sub_.push_back(b);
                break;
            default:  // kSubCommand
                if (b == kSe) {
                    SubNegotiation(client);
                    telnetState_ = kData;
                } else {
                    // A doubled 255 inside a subnegotiation puts a single 255 into sub_.
                    if (sub_.size() < kSubLimit) sub_.push_back(b);
                    telnetState_ = kSub;
                }
                break;
        }
    }
    return data;
}

// Accepted options are answered only when this side has not announced them before. The greeting
// marks its own requests as sent, so the client's agreement to them draws no answer and the two
// sides cannot confirm each other forever. Refusals by the client get no answer either.
void TcpServer::Negotiate(Socket client, std::uint8_t verb, std::uint8_t option) {
    std::uint8_t answer[3] = {kIac, 0, option};
    if (verb == kWill) {
        if (!Ours(option) && option != kComPort) {
            answer[1] = kDont;
        } else if (!sentDo_[option]) {
            sentDo_[option] = true;
            answer[1] = kDo;
        }
    } else if (verb == kDo) {
        if (!Ours(option)) {
            answer[1] = kWont;
        } else if (!sentWill_[option]) {
            sentWill_[option] = true;
            answer[1] = kWill;
        }
    }
    if (answer[1] != 0) SendAll(client, answer, sizeof answer);
}

// Handles one COM port command: sub_ holds the option, the command and its value. A request for
// 57600 carries 0, 0, 225, 0. The reply has the command number plus 100, so command 1 is answered
// with 101.
void TcpServer::SubNegotiation(Socket client) {
    if (sub_.size() < 2 || sub_[0] != kComPort) return;
    const std::uint8_t command = sub_[1];
    if (command >= 100) return;  // a server's reply: not for a server
    // The reply carries the value now in force: 4 bytes for the rate, 1 for the others.
    std::uint8_t value[4] = {};
    std::size_t length = sub_.size() - 2 < 4 ? sub_.size() - 2 : 4;
    for (std::size_t i = 0; i < length; ++i) value[i] = sub_[2 + i];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int v = value[0];
        int *field = nullptr;
        switch (command) {
            case 1:
                if (length == 4) {
                    const std::uint32_t baud = static_cast<std::uint32_t>(value[0]) << 24 |
                                               static_cast<std::uint32_t>(value[1]) << 16 |
                                               static_cast<std::uint32_t>(value[2]) << 8 | value[3];
                    if (baud != 0) settings_.baud = baud;  // 0 only asks
                    for (int i = 0; i < 4; ++i)
                        value[i] = static_cast<std::uint8_t>(settings_.baud >> (24 - 8 * i));
                }
                break;
            case 2:
                field = &settings_.dataSize;
                break;
            case 3:
                field = &settings_.parity;
                break;
            case 4:
                field = &settings_.stopSize;
                break;
            case 12:
                // A purge value of 3 means both directions, so it raises both counters.
                if (v == 1 || v == 3) ++settings_.purges;
                if (v == 2 || v == 3) ++settings_.transmitPurges;
                break;
            default:
                break;
        }
        if (field != nullptr) {
            if (v != 0) *field = v;  // 0 only asks
            value[0] = static_cast<std::uint8_t>(*field);
            length = 1;
        }
    }
    // Room for the worst case: 4 bytes of header, 4 value bytes each doubled because they are 255,
    // and 2 bytes of ending.
    std::uint8_t reply[4 + 2 * 4 + 2] = {kIac, kSb, kComPort,
                                         static_cast<std::uint8_t>(command + 100)};
    std::size_t n = 4;
    for (std::size_t i = 0; i < length; ++i) {
        reply[n++] = value[i];
        if (value[i] == kIac) reply[n++] = kIac;
    }
    reply[n++] = kIac;
    reply[n++] = kSe;
    SendAll(client, reply, n);
}

// Replies are gathered under the lock and sent after it is released, because SendReply() and
// Pace() lock mutex_ themselves and would deadlock here.
void TcpServer::Deliver(Socket client, const std::vector<std::uint8_t> &bytes) {
    if (bytes.empty()) return;
    // The host's bytes reach the module at the line's rate.
    if (!Pace(bytes.size())) return;
    // Taken after pacing, so that the frame reader sees when the bytes came off the line. The
    // whole batch shares this one time.
    const auto at = FrameReader::Clock::now();
    std::vector<std::vector<std::uint8_t>> replies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Only an RFC 2217 client can state its rate, so a plain TCP client is never at the wrong
        // one. It is judged once for the batch, before a write to the baud register can change the
        // module's rate.
        const bool wrongRate =
            options_.rfc2217 && options_.baud != 0 && settings_.baud != options_.baud;
        for (const std::uint8_t b : bytes) {
            raw_.push_back(wrongRate ? Garbled(b) : b);
            if (wrongRate) continue;
            if (auto frame = reader_.Feed(b, at))
                for (auto &reply : module_.Handle(*frame)) replies.push_back(std::move(reply));
        }
        // A module with a rate of its own follows its baud register (see PtyServer).
        if (options_.baud != 0)
            options_.baud = static_cast<std::uint32_t>(module_.Register(kBaudRegister)) * 9600u;
        // Past 1 MiB the older half goes at once, as erasing from the front of a vector moves all
        // that stays.
        if (raw_.size() > (std::size_t{1} << 20))
            raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(raw_.size() / 2));
    }
    for (auto &reply : replies)
        if (!SendReply(client, std::move(reply))) return;
}

// Sends one reply, shaped by the next fault if there is one. False makes Deliver() give up the
// remaining replies.
bool TcpServer::SendReply(Socket client, std::vector<std::uint8_t> reply) {
    Fault fault;
    bool faulty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faulty = faults_.Next(fault);
    }
    if (faulty) {
        const ShapedReply shaped = ShapeReply(fault, reply);
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(shaped.delayMs);
        while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (shaped.hangUp) {
            // The line is gone and serves no more: the connection and the listener close.
            CloseSocket(client);
            CloseSocket(listener_);
            listener_ = kNoSocket;
            // Tells ServeClient() to return and Serve() neither to close the client again nor to
            // accept another.
            vanished_ = true;
            return false;
        }
        // The fault swallowed this reply alone; true lets the following ones go out.
        if (!shaped.send) return true;
    }
    return SendData(client, reply);
}

bool TcpServer::SendData(Socket client, const std::vector<std::uint8_t> &data) {
    if (options_.pace) {
        // A chunk at a time, each when the line has carried it, as a module's bytes come.
        constexpr std::size_t kChunk = 16;
        for (std::size_t at = 0; at < data.size(); at += kChunk) {
            // The last chunk may be shorter: 40 bytes go out as 16, 16 and 8.
            const std::size_t n = std::min(kChunk, data.size() - at);
            if (!Pace(n)) return false;
            if (!SendChunk(client, data.data() + at, n)) return false;
        }
        return true;
    }
    return SendChunk(client, data.data(), data.size());
}

// In RFC 2217 mode a data byte of 255 is doubled, or the client would take it for the start of a
// command. Pacing has counted the bytes before this, so the escapes take no line time.
bool TcpServer::SendChunk(Socket client, const std::uint8_t *bytes, std::size_t count) {
    const std::vector<std::uint8_t> data(bytes, bytes + count);
    if (!options_.rfc2217) return SendAll(client, data.data(), data.size());
    std::vector<std::uint8_t> escaped;
    escaped.reserve(data.size() + 8);
    for (const std::uint8_t b : data) {
        escaped.push_back(b);
        if (b == kIac) escaped.push_back(kIac);
    }
    return SendAll(client, escaped.data(), escaped.size());
}

}  // namespace krt::sim
