/* SPDX-License-Identifier: MIT */
// A network port as the serial members of the platform interface see it: the same on every
// system, over the few socket calls each system gives (SocketIo). Reads are served from what
// one receive brought; a frame goes out in one paced send; the waits are the system's wait on
// the socket and the handle's cancel signal. A connection that ends is a line that is gone:
// every transfer after it fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/line_pacer.h"
#include "platform/net/network_port.h"
#include "platform/platform.h"

namespace krt::platform::net {

// The system's socket, non-blocking and connected, and its waits.
class SocketIo {
public:
    enum class Wait { kReady, kTimedOut, kCancelled, kGone };

    virtual ~SocketIo() = default;
    // Bytes the system took (1 or more), 0 when it takes none now, -1 when the connection is
    // gone (the reason noted as the last OS error).
    virtual long Send(const std::uint8_t *data, std::size_t size) = 0;
    // Bytes received (1 or more), 0 when none are there now, -1 at the end of the stream or
    // when the connection is gone (the reason noted).
    virtual long Receive(std::uint8_t *data, std::size_t size) = 0;
    // Waits until the socket can be written (writable) or read, for at most timeoutMs (-1:
    // no bound), or until the cancel signal is raised. May wake early: callers try again.
    virtual Wait WaitFor(bool writable, int timeoutMs) = 0;
    // Sleeps us microseconds (as finely as the system sleeps), or less when the cancel signal
    // is raised: false then.
    virtual bool SleepUnlessCancelled(std::uint64_t us) = 0;
    // The handle's cancel signal (null: none) for the waits above.
    virtual void SetCancel(const CancelEvent *cancel) = 0;
    // Bytes sent and not yet taken by the peer, where the system knows (else 0).
    virtual std::uint32_t OutputQueued() = 0;
    virtual std::uint64_t NowUs() = 0;
};

// The system's error codes the line reports.
struct NetErrorCodes {
    int connectionReset;  // the connection ended
    int timedOut;         // the server did not confirm the line's settings in time, or leaves
                          // what this side sends unread
    int notSupported;     // the server refused COM port control
    int invalid;          // a port name that is none, a rate the server would not set
};

class NetworkLine {
public:
    NetworkLine(Scheme scheme, std::unique_ptr<SocketIo> io, const NetErrorCodes &errors);

    // Sends the opening Telnet negotiation of an RFC 2217 port (nothing on a raw one).
    void Start();

    // The serial members of Platform, with their meaning there.
    bool Purge(std::uint32_t flags);
    bool GetState(SerialState *state) const;
    bool SetState(const SerialState &state);
    void GetTimeouts(SerialTimeouts *timeouts) const { *timeouts = timeouts_; }
    void SetTimeouts(const SerialTimeouts &timeouts) { timeouts_ = timeouts; }
    bool ClearErrors() const { return !gone_; }
    bool ReadByte(std::uint8_t *byte, std::uint32_t *count);
    bool Write(const std::uint8_t *data, std::uint32_t size, std::uint32_t *count);
    void SetCancel(const CancelEvent *cancel) {
        cancel_ = cancel;
        io_->SetCancel(cancel);
    }
    // Microseconds until what was written has left the line the server drives: the pacer's
    // estimate, or the system's count of bytes the server has not taken where that is later
    // (asked only when frames went out since the module's last answer), that part bounded by
    // the write time-out, as a write's wait is.
    std::uint64_t UnsentUs() const;

    // Bytes a purge drops at most: more than the server can have sent of any reply, so that
    // a server that never stops sending cannot hold the purge.
    static constexpr std::size_t kPurgeBytes = 256 * 1024;
    // Telnet answers and requests that may wait unsent before the line counts as dead.
    static constexpr std::size_t kMostUnsent = 4096;

private:
    enum class Sent { kAll, kTimedOut, kCancelled, kGone };

    Sent SendQueued(int timeoutMs);
    long ReceiveDecoded();  // data bytes into ahead_, 0 for none now, -2 commands only, -1 gone
    void Gone(int reason);
    bool Cancelled() const { return cancel_ != nullptr && cancel_->Requested(); }

    static constexpr std::size_t kAheadBytes = 4096;

    Scheme scheme_;
    std::unique_ptr<SocketIo> io_;
    NetErrorCodes errors_;
    const CancelEvent *cancel_ = nullptr;  // the handle's cancel signal (null: none)
    // The Telnet side of an RFC 2217 port; on a raw one only its queue of bytes to send is
    // used, which then holds data alone.
    TelnetClient telnet_;
    SerialState state_{9600, 8, 0, 0};
    SerialTimeouts timeouts_{};
    LinePacer pacer_;
    std::uint8_t ahead_[kAheadBytes];
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool gone_ = false;
    // The last receive found nothing there (no wait has looked since).
    bool quiet_ = false;
    // A reply has come since the last frame was written.
    bool answered_ = false;
};

}  // namespace krt::platform::net
