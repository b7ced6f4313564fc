// SPDX-License-Identifier: MIT
#include "platform/net/network_line.h"

#include <utility>
#include <vector>

namespace krt::platform::net {
namespace {

// The bound of one transfer under Win32 time-out rules: multiplier + constant, 0 meaning no
// bound (-1).
int TransferTimeout(std::uint32_t multiplier, std::uint32_t constant) {
    const std::uint64_t total = std::uint64_t{multiplier} + constant;
    if (total == 0) return -1;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

// Bits of one character on the wire: start bit, data bits, parity bit, stop bits.
std::uint32_t BitsPerCharacter(const SerialState &state) {
    return 1u + state.byteSize + (state.parity != 0 ? 1u : 0u) + (state.stopBits != 0 ? 2u : 1u);
}

// What is left of timeoutMs (-1: no bound) that started at startUs.
int Left(int timeoutMs, std::uint64_t startUs, std::uint64_t nowUs) {
    if (timeoutMs < 0) return -1;
    const std::uint64_t spentMs = (nowUs - startUs) / 1000u;
    return spentMs >= static_cast<std::uint64_t>(timeoutMs) ? 0
                                                            : timeoutMs - static_cast<int>(spentMs);
}

}  // namespace

NetworkLine::NetworkLine(Scheme scheme, std::unique_ptr<SocketIo> io, const NetErrorCodes &errors)
    : scheme_(scheme), io_(std::move(io)), errors_(errors) {}

void NetworkLine::Gone(int reason) {
    gone_ = true;
    if (reason != 0) SetLastOsError(reason);
}

void NetworkLine::Start() {
    if (scheme_ != Scheme::kRfc2217) return;
    telnet_.Start();
    SendQueued(0);
}

// Sends the queue until it is empty, or until the time-out has passed (in all, however
// slowly the server takes the bytes), or the cancel signal is raised.
NetworkLine::Sent NetworkLine::SendQueued(int timeoutMs) {
    std::vector<std::uint8_t> &out = telnet_.Outgoing();
    const std::uint64_t start = io_->NowUs();
    while (!out.empty()) {
        if (gone_) return Sent::kGone;
        const long n = io_->Send(out.data(), out.size());
        if (n > 0) {
            out.erase(out.begin(), out.begin() + n);
            continue;
        }
        if (n < 0) {
            gone_ = true;
            return Sent::kGone;
        }
        const int left = Left(timeoutMs, start, io_->NowUs());
        if (left == 0) return Sent::kTimedOut;
        // A wait may take the system's note that data came in (Windows' socket events): a
        // read after it must look for itself.
        quiet_ = false;
        switch (io_->WaitFor(true, left)) {
            case SocketIo::Wait::kReady:
                break;
            case SocketIo::Wait::kTimedOut:
                return Sent::kTimedOut;
            case SocketIo::Wait::kCancelled:
                return Sent::kCancelled;
            case SocketIo::Wait::kGone:
                Gone(errors_.connectionReset);
                return Sent::kGone;
        }
    }
    return Sent::kAll;
}

long NetworkLine::ReceiveDecoded() {
    if (gone_) return -1;
    const long n = io_->Receive(ahead_, sizeof ahead_);
    if (n < 0) {
        gone_ = true;
        return -1;
    }
    next_ = end_ = 0;
    quiet_ = n == 0;
    if (n == 0 || scheme_ == Scheme::kRaw) return n;
    const std::size_t data = telnet_.Decode(ahead_, static_cast<std::size_t>(n));
    // The server's negotiation is answered without waiting; what does not go now goes first
    // with the next write.
    if (!telnet_.Outgoing().empty() && SendQueued(0) == Sent::kGone) return -1;
    if (telnet_.Outgoing().size() > kMostUnsent) {
        // It asks and does not read the answers.
        Gone(errors_.timedOut);
        return -1;
    }
    // Telnet commands alone count as a receive that brought no byte yet.
    return data == 0 ? -2 : static_cast<long>(data);
}

bool NetworkLine::ReadByte(std::uint8_t *byte, std::uint32_t *count) {
    *count = 0;
    if (next_ < end_) {
        *byte = ahead_[next_++];
        *count = 1;
        return true;
    }
    if (gone_) return false;
    const SerialTimeouts &t = timeouts_;
    // An interval of MAXDWORD with no totals returns at once with what is there.
    const bool immediate =
        t.readInterval == 0xFFFFFFFF && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
    const int timeoutMs =
        immediate ? 0 : TransferTimeout(t.readTotalMultiplier, t.readTotalConstant);
    const std::uint64_t start = io_->NowUs();
    // When the last receive found nothing (the purge before the frame just sent, say), the
    // reply cannot be there before the socket says so: the wait comes first.
    bool wait = quiet_ && timeoutMs != 0;
    for (;;) {
        const long n = wait ? 0 : ReceiveDecoded();
        wait = false;
        if (n > 0) {
            // The module answers only what it received: what was written has left the line.
            pacer_.Forget();
            answered_ = true;
            end_ = static_cast<std::size_t>(n);
            next_ = 1;
            *byte = ahead_[0];
            *count = 1;
            return true;
        }
        if (n == -1) return false;
        // Nothing, or Telnet commands alone (a server may send nothing else for ever): the
        // time-out and the cancel count all the same. Either reads 0 bytes; the link sees
        // the cancel.
        if (Cancelled()) return true;
        const int left = Left(timeoutMs, start, io_->NowUs());
        if (left == 0) return true;
        if (n == -2) continue;  // more may be there already
        switch (io_->WaitFor(false, left)) {
            case SocketIo::Wait::kReady:
                break;
            case SocketIo::Wait::kTimedOut:
            case SocketIo::Wait::kCancelled:
                return true;
            case SocketIo::Wait::kGone:
                Gone(errors_.connectionReset);
                return false;
        }
    }
}

std::uint64_t NetworkLine::UnsentUs() const {
    const std::uint64_t now = io_->NowUs();
    std::uint64_t unsentUs = pacer_.UnsentUs(now, answered_ ? 0 : io_->OutputQueued());
    const int timeoutMs =
        TransferTimeout(timeouts_.writeTotalMultiplier, timeouts_.writeTotalConstant);
    if (timeoutMs >= 0)
        unsentUs = std::min(unsentUs, pacer_.UnsentUs(now, 0) +
                                          std::uint64_t{static_cast<unsigned>(timeoutMs)} * 1000u);
    return unsentUs;
}

// When a wait ends early, the bytes not yet sent are taken back, as a local port's unwritten
// ones never reach the line; only the second half of an escaped 0xFF whose first half went
// out stays queued, so that the server never reads a command that is none, and Telnet
// commands queued before the frame stay queued.
bool NetworkLine::Write(const std::uint8_t *data, std::uint32_t size, std::uint32_t *count) {
    *count = 0;
    if (gone_) return false;
    if (telnet_.Outgoing().size() > kMostUnsent) {
        Gone(errors_.timedOut);
        return false;
    }
    const int timeoutMs =
        TransferTimeout(timeouts_.writeTotalMultiplier, timeouts_.writeTotalConstant);
    // At the speed of the line the server drives, as a local port is kept. What the system
    // reports unsent beyond the pacer's own estimate is a server that reads slower than its
    // line, or not at all: that part of the pause is bounded by the write time-out, after
    // which the bytes are offered and a socket that takes none ends the write.
    const std::uint64_t now = io_->NowUs();
    // Since the module's last answer nothing written is left to count: the system's figure
    // is asked for only when frames went out since.
    const std::uint32_t unsent = answered_ ? 0 : io_->OutputQueued();
    std::uint64_t waitUs = pacer_.WaitBefore(now, size, unsent);
    if (timeoutMs >= 0) {
        const std::uint64_t boundUs = pacer_.WaitBefore(now, size, 0) +
                                      std::uint64_t{static_cast<unsigned>(timeoutMs)} * 1000u;
        if (waitUs > boundUs) waitUs = boundUs;
    }
    if (waitUs > 0 && !io_->SleepUnlessCancelled(waitUs))
        return true;  // cancelled: nothing written
    std::vector<std::uint8_t> &out = telnet_.Outgoing();
    const std::size_t control = out.size();
    for (std::uint32_t i = 0; i < size; ++i) {
        if (scheme_ == Scheme::kRaw)
            out.push_back(data[i]);
        else
            telnet_.QueueData(data[i]);
    }
    const std::size_t queued = out.size();
    const Sent sent = SendQueued(timeoutMs);
    if (sent == Sent::kGone) return false;
    answered_ = false;
    if (sent == Sent::kAll) {
        *count = size;
        pacer_.Wrote(io_->NowUs(), size);
        return true;
    }
    const std::size_t taken = queued - out.size();
    const std::size_t encoded = taken > control ? taken - control : 0;
    std::uint32_t written = 0;
    std::size_t position = 0;
    bool halfEscape = false;
    while (written < size && position < encoded) {
        const std::size_t width = scheme_ == Scheme::kRfc2217 && data[written] == kIac ? 2 : 1;
        halfEscape = position + width > encoded;
        position += width;
        ++written;
    }
    out.resize(taken < control ? control - taken : (halfEscape ? 1 : 0));
    *count = written;
    pacer_.Wrote(io_->NowUs(), written);
    return true;
}

// Drops what the server has sent and this side has not read, read ahead or not; an RFC 2217
// server is asked to drop what it holds of it as well (its receive buffer, never its
// transmit buffer, which holds what this side sent and the module has not had yet).
bool NetworkLine::Purge(std::uint32_t flags) {
    if ((flags & (kPurgeRxAbort | kPurgeRxClear)) == 0) return !gone_;
    next_ = end_ = 0;
    // What is there now, up to kPurgeBytes: a server that never stops sending ends the purge
    // there, and the reply wait after it finds its frame among the rest, or runs out.
    for (std::size_t dropped = 0; dropped < kPurgeBytes && !Cancelled();) {
        const long n = ReceiveDecoded();
        if (n == -1) return false;
        if (n == 0) break;
        dropped += n > 0 ? static_cast<std::size_t>(n) : sizeof ahead_;
    }
    next_ = end_ = 0;
    if (scheme_ == Scheme::kRfc2217) {
        telnet_.RequestPurgeReceive();
        // What does not go now goes before the next byte written, and so before the packet
        // the purge is for.
        if (SendQueued(0) == Sent::kGone) return false;
        if (telnet_.Outgoing().size() > kMostUnsent) {
            Gone(errors_.timedOut);
            return false;
        }
    }
    return true;
}

bool NetworkLine::GetState(SerialState *state) const {
    *state = state_;
    return !gone_;
}

// An RFC 2217 server is told the settings and has to confirm them within the connect time,
// whatever else it sends meanwhile; a raw port takes them as given, since its line is set on
// the server.
bool NetworkLine::SetState(const SerialState &state) {
    if (gone_) return false;
    if (scheme_ == Scheme::kRfc2217) {
        telnet_.RequestSettings(state);
        // The request's send and its confirmation share the one limit.
        const int timeoutMs = static_cast<int>(kConnectTimeoutMs);
        const std::uint64_t start = io_->NowUs();
        if (SendQueued(timeoutMs) != Sent::kAll) {
            if (!gone_) SetLastOsError(errors_.timedOut);
            return false;
        }
        // Data that comes meanwhile is dropped: the link purges its input before every packet.
        while (!telnet_.SettingsAcknowledged()) {
            if (telnet_.ComPortRefused()) {
                SetLastOsError(errors_.notSupported);
                return false;
            }
            const long n = ReceiveDecoded();
            if (n == -1) return false;
            const int left = Left(timeoutMs, start, io_->NowUs());
            // Data or commands: more may be there already, but the time counts all the same.
            if (left > 0 && n != 0 && !Cancelled()) continue;
            const SocketIo::Wait w =
                left == 0 ? SocketIo::Wait::kTimedOut : io_->WaitFor(false, left);
            if (w == SocketIo::Wait::kGone) {
                Gone(errors_.connectionReset);
                return false;
            }
            if (w != SocketIo::Wait::kReady) {
                SetLastOsError(errors_.timedOut);
                return false;
            }
        }
        next_ = end_ = 0;
        // A server that cannot set the rate reports the one it has.
        if (telnet_.ServerBaud() != state.baudRate) {
            SetLastOsError(errors_.invalid);
            return false;
        }
    }
    state_ = state;
    pacer_.SetRate(state.baudRate, BitsPerCharacter(state));
    return true;
}

}  // namespace krt::platform::net
