// SPDX-License-Identifier: MIT
// The platform layer on Linux: termios for the serial port, CLOCK_MONOTONIC and nanosleep for
// the clock, the locale environment for the language.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "library/process_values.h"
#include "platform/net/network_port.h"
#include "platform/platform.h"
#include "platform/posix/com_names.h"
#include "platform/posix/net_connect.h"
#include "platform/posix/scsi_sg.h"
#include "platform/posix/serial_termios.h"

namespace krt::platform {
namespace {

// Bytes a one-byte read may take from the port at once and keep for the reads after it.
inline constexpr std::size_t kReadAheadBytes = 4096;

// What a network port keeps beside its socket.
struct NetLine {
    explicit NetLine(net::Scheme s) : scheme(s) {}

    net::Scheme scheme;
    // The Telnet side of an RFC 2217 port; on a raw port only its queue of bytes to send is
    // used, which then holds data alone.
    net::TelnetClient telnet;
    // What the port was last set to (a raw port reports what it was given).
    SerialState state{9600, 8, 0, 0};
    // The connection ended: every later transfer fails at once, as on a line that is gone.
    bool gone = false;
};

// What an OsHandle points to on this system.
struct PosixHandle {
    explicit PosixHandle(int descriptor) : fd(descriptor) {}

    int fd;
    std::unique_ptr<NetLine> net;  // null for a terminal
    SerialTimeouts timeouts{};
    // What a read took from the port beyond the byte it was asked for: ahead[next, end) is
    // still to be handed out. A frame then costs one system call per burst of bytes instead
    // of one per byte, and no wait changes: each byte is still served by one read.
    std::uint8_t ahead[kReadAheadBytes];
    std::size_t next = 0;
    std::size_t end = 0;
};

PosixHandle *FromOs(OsHandle handle) {
    return IsOpen(handle) ? static_cast<PosixHandle *>(handle) : nullptr;
}

std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

void SleepMs(std::uint64_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The bound of one n-byte transfer under Win32 time-out rules: multiplier * n + constant, 0
// meaning no bound (-1).
int TransferTimeout(std::uint32_t multiplier, std::uint32_t constant) {
    const std::uint64_t total = std::uint64_t{multiplier} + constant;
    if (total == 0) return -1;
    return total > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(total);
}

// When a transfer that starts now must give up: timeoutMs (-1: never) from now.
struct Deadline {
    explicit Deadline(int timeoutMs)
        : bounded(timeoutMs >= 0),
          at(NowMs() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs)) {}
    bool bounded;
    std::uint64_t at;
};

enum class Wait { kReady, kTimedOut, kLineGone };

// Waits for `events` on fd until the deadline. A signal that interrupts poll only makes it
// wait again for what is left, so an interval timer cannot stretch the wait. Hang-up and
// error conditions with nothing to read or write mean the line is gone.
Wait WaitFor(int fd, short events, const Deadline &deadline) {
    for (;;) {
        int timeoutMs = -1;
        if (deadline.bounded) {
            const std::uint64_t now = NowMs();
            if (now >= deadline.at) return Wait::kTimedOut;
            const std::uint64_t left = deadline.at - now;
            timeoutMs = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, timeoutMs);
        if (r > 0) {
            if ((p.revents & events) != 0) return Wait::kReady;
            if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::kLineGone;
            continue;
        }
        // r == 0: the time is up, which the check at the top confirms against the clock
        // (poll counts whole milliseconds and may wake a little early).
        if (r < 0 && errno != EINTR) {
            NoteOsError();
            return Wait::kLineGone;
        }
    }
}

// ---- network ports ----
// The socket of a network port is used as the terminal is: non-blocking, every wait in
// WaitFor under the port's time-outs. Bytes to send go through the line's queue, so that a
// Telnet command or the second half of an escaped 0xFF is never lost when a wait runs out.

enum class Sent { kAll, kTimedOut, kGone };

void NetLineGone(NetLine &line, int reason) {
    line.gone = true;
    if (reason != 0) SetLastOsError(reason);
}

// Sends the line's queue until it is empty or the deadline passes.
Sent NetSend(PosixHandle &h, const Deadline &deadline) {
    NetLine &line = *h.net;
    std::vector<std::uint8_t> &out = line.telnet.Outgoing();
    while (!out.empty()) {
        if (line.gone) return Sent::kGone;
        const ssize_t n = send(h.fd, out.data(), out.size(), MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(out.begin(), out.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Wait w = WaitFor(h.fd, POLLOUT, deadline);
            if (w == Wait::kReady) continue;
            if (w == Wait::kTimedOut) return Sent::kTimedOut;
            NetLineGone(line, ECONNRESET);
            return Sent::kGone;
        }
        NetLineGone(line, n < 0 ? errno : ECONNRESET);
        return Sent::kGone;
    }
    return Sent::kAll;
}

// One receive from the socket into h.ahead, decoded: the number of data bytes it gave (0 when
// all it brought were Telnet commands), or -1 for nothing to read now (EAGAIN), -2 when the
// connection is gone. Answers the server's negotiation without waiting.
ssize_t NetReceive(PosixHandle &h) {
    NetLine &line = *h.net;
    if (line.gone) return -2;
    for (;;) {
        const ssize_t n = recv(h.fd, h.ahead, sizeof h.ahead, 0);
        if (n > 0) {
            if (line.scheme == net::Scheme::kRaw) return n;
            const std::size_t data = line.telnet.Decode(h.ahead, static_cast<std::size_t>(n));
            if (!line.telnet.Outgoing().empty()) NetSend(h, Deadline(0));
            return static_cast<ssize_t>(data);
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
        // End of stream: the server closed the connection, as a line that hangs up.
        NetLineGone(line, n < 0 ? errno : ECONNRESET);
        return -2;
    }
}

bool NetReadByte(PosixHandle &h, std::uint8_t *byte, std::uint32_t *count,
                 const Deadline &deadline) {
    for (;;) {
        const ssize_t n = NetReceive(h);
        if (n > 0) {
            h.next = 1;
            h.end = static_cast<std::size_t>(n);
            *byte = h.ahead[0];
            *count = 1;
            return true;
        }
        if (n == 0) continue;
        if (n == -2) return false;
        const Wait w = WaitFor(h.fd, POLLIN, deadline);
        if (w == Wait::kReady) continue;
        if (w == Wait::kTimedOut) return true;
        NetLineGone(*h.net, ECONNRESET);
        return false;
    }
}

bool NetWriteByte(PosixHandle &h, std::uint8_t byte, std::uint32_t *count,
                  const Deadline &deadline) {
    NetLine &line = *h.net;
    if (line.gone) return false;
    std::vector<std::uint8_t> &out = line.telnet.Outgoing();
    std::size_t size = 1;
    if (line.scheme == net::Scheme::kRaw)
        out.push_back(byte);
    else
        size = line.telnet.QueueData(byte);
    const Sent sent = NetSend(h, deadline);
    if (sent == Sent::kGone) return false;
    if (sent == Sent::kAll) {
        *count = 1;
        return true;
    }
    // Time is up. A byte none of whose bytes went out is taken back, as a write that took
    // nothing; one that went out in part is written, and its rest goes before the next.
    if (out.size() >= size) {
        out.resize(out.size() - size);
        return true;
    }
    *count = 1;
    return true;
}

// Drops what the server has sent and this side has not read, read ahead or not; an RFC 2217
// server is asked to drop what it holds of it as well. False when the connection is gone.
bool NetPurgeInput(PosixHandle &h) {
    NetLine &line = *h.net;
    h.next = h.end = 0;
    for (;;) {
        const ssize_t n = NetReceive(h);
        if (n == -2) return false;
        if (n == -1) break;
    }
    h.next = h.end = 0;
    if (line.scheme == net::Scheme::kRfc2217) {
        line.telnet.RequestPurgeReceive();
        // Whatever does not go now goes before the next byte written, and so before the
        // packet the purge is for.
        if (NetSend(h, Deadline(0)) == Sent::kGone) return false;
    }
    return true;
}

// An RFC 2217 server is told the settings and has to confirm them within the connect time;
// a raw port takes them as given, since its line is set on the server.
bool NetSetState(PosixHandle &h, const SerialState &state) {
    NetLine &line = *h.net;
    if (line.gone) return false;
    if (line.scheme == net::Scheme::kRaw) {
        line.state = state;
        return true;
    }
    line.telnet.RequestSettings(state);
    const Deadline deadline(static_cast<int>(net::kConnectTimeoutMs));
    if (NetSend(h, deadline) != Sent::kAll) {
        if (!line.gone) SetLastOsError(ETIMEDOUT);
        return false;
    }
    // Data that comes meanwhile is dropped: the link purges its input before every packet.
    while (!line.telnet.SettingsAcknowledged()) {
        if (line.telnet.ComPortRefused()) {
            SetLastOsError(EPROTONOSUPPORT);
            return false;
        }
        const ssize_t n = NetReceive(h);
        if (n == -2) return false;
        if (n >= 0) continue;
        const Wait w = WaitFor(h.fd, POLLIN, deadline);
        if (w == Wait::kTimedOut) {
            SetLastOsError(ETIMEDOUT);
            return false;
        }
        if (w == Wait::kLineGone) {
            NetLineGone(line, ECONNRESET);
            return false;
        }
    }
    h.next = h.end = 0;
    // A server that cannot set the rate reports the one it has.
    if (line.telnet.ServerBaud() != state.baudRate) {
        SetLastOsError(EINVAL);
        return false;
    }
    line.state = state;
    return true;
}

// Opens a network port; kInvalidHandle with the reason noted when it cannot.
OsHandle NetOpen(const char *name) {
    net::NetworkAddress address;
    if (!net::ParseNetworkName(name, &address)) {
        SetLastOsError(EINVAL);
        return kInvalidHandle;
    }
    const int fd = posix::ConnectTcp(address, net::kConnectTimeoutMs);
    if (fd < 0) return kInvalidHandle;
    auto *handle = new (std::nothrow) PosixHandle(fd);
    if (handle != nullptr) handle->net.reset(new (std::nothrow) NetLine(address.scheme));
    if (handle == nullptr || handle->net == nullptr) {
        delete handle;
        SetLastOsError(ENOMEM);
        close(fd);
        return kInvalidHandle;
    }
    if (address.scheme == net::Scheme::kRfc2217) {
        handle->net->telnet.Start();
        NetSend(*handle, Deadline(0));
    }
    return handle;
}

class PosixPlatform final : public Platform {
public:
    OsHandle SerialOpen(const char *name) override {
        if (name == nullptr) return kInvalidHandle;
        const std::string path = posix::ComDevicePath(name);
        if (net::IsNetworkName(path.c_str())) return NetOpen(path.c_str());
        // Non-blocking, so that neither the open nor a read waits on modem lines; every
        // transfer waits in poll under the port's time-outs instead.
        const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            NoteOsError();
            return kInvalidHandle;
        }
        // No sharing, as the system's own serial API opens ports (EWOULDBLOCK: in use).
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !isatty(fd)) {
            NoteOsError();
            close(fd);
            return kInvalidHandle;
        }
        auto *handle = new (std::nothrow) PosixHandle(fd);
        if (handle == nullptr) {
            SetLastOsError(ENOMEM);
            close(fd);
            return kInvalidHandle;
        }
        return handle;
    }

    bool SerialPurge(OsHandle port, std::uint32_t flags) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr) return false;
        if (h->net != nullptr)
            return (flags & (kPurgeRxAbort | kPurgeRxClear)) == 0 || NetPurgeInput(*h);
        // Writes are synchronous, so nothing of ours waits in an output queue that a purge
        // could clear; the output side is left alone so no written byte is ever dropped.
        if ((flags & (kPurgeRxAbort | kPurgeRxClear)) != 0) {
            h->next = h->end = 0;  // what was read ahead is input too
            return posix::FlushInput(h->fd);
        }
        return true;
    }

    bool SerialGetState(OsHandle port, SerialState *state) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr || state == nullptr) return false;
        if (h->net != nullptr) {
            *state = h->net->state;
            return !h->net->gone;
        }
        return posix::GetSerialState(h->fd, state);
    }

    bool SerialSetState(OsHandle port, const SerialState &state) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr) return false;
        if (h->net != nullptr) return NetSetState(*h, state);
        return posix::SetSerialState(h->fd, state);
    }

    bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr || timeouts == nullptr) return false;
        *timeouts = h->timeouts;
        return true;
    }

    bool SerialSetTimeouts(OsHandle port, const SerialTimeouts &timeouts) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr) return false;
        h->timeouts = timeouts;
        return true;
    }

    // A terminal keeps no error state that a later transfer would trip over (a line that is
    // gone shows in the read instead), so there is nothing to clear: no system call. A network
    // port whose connection ended is gone.
    bool SerialClearErrors(OsHandle port) override {
        const PosixHandle *h = FromOs(port);
        return h != nullptr && (h->net == nullptr || !h->net->gone);
    }

    bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        PosixHandle *h = FromOs(port);
        if (h == nullptr || byte == nullptr || count == nullptr) return false;
        if (h->next < h->end) {
            *byte = h->ahead[h->next++];
            *count = 1;
            return true;
        }
        const SerialTimeouts &t = h->timeouts;
        // An interval of MAXDWORD with no totals returns at once with what is there.
        const bool immediate =
            t.readInterval == 0xFFFFFFFF && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
        const Deadline deadline(
            immediate ? 0 : TransferTimeout(t.readTotalMultiplier, t.readTotalConstant));
        if (h->net != nullptr) return NetReadByte(*h, byte, count, deadline);
        for (;;) {
            // Read first: while a frame streams in, the bytes are usually there already and
            // the wait would cost a system call for nothing. The descriptor does not block,
            // so this takes what the port holds, up to the read-ahead buffer.
            const ssize_t n = read(h->fd, h->ahead, sizeof h->ahead);
            if (n > 0) {
                h->next = 1;
                h->end = static_cast<std::size_t>(n);
                *byte = h->ahead[0];
                *count = 1;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const Wait w = WaitFor(h->fd, POLLIN, deadline);
                if (w == Wait::kReady) continue;
                return w == Wait::kTimedOut;  // a time-out reads 0 bytes
            }
            // End of file or EIO: the other side hung up or the adapter is gone. Said at
            // once, since waiting would not bring the line back.
            if (n < 0) NoteOsError();
            return false;
        }
    }

    bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        PosixHandle *h = FromOs(port);
        if (h == nullptr || count == nullptr) return false;
        const Deadline deadline(
            TransferTimeout(h->timeouts.writeTotalMultiplier, h->timeouts.writeTotalConstant));
        if (h->net != nullptr) return NetWriteByte(*h, byte, count, deadline);
        for (;;) {
            const ssize_t n = write(h->fd, &byte, 1);
            if (n == 1) {
                *count = 1;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return true;  // nothing taken: counts as not written
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const Wait w = WaitFor(h->fd, POLLOUT, deadline);
                if (w == Wait::kReady) continue;
                return w == Wait::kTimedOut;  // a time-out writes 0 bytes
            }
            NoteOsError();
            return false;
        }
    }

    bool CloseHandle(OsHandle handle) override {
        PosixHandle *h = FromOs(handle);
        if (h == nullptr) return false;
        const bool ok = close(h->fd) == 0;
        if (!ok) NoteOsError();
        delete h;
        return ok;
    }

    std::uint32_t TickCount() override { return static_cast<std::uint32_t>(NowMs()); }

    void Sleep(std::uint32_t ms) override { SleepMs(ms); }

    // ---- storage: block devices and SG_IO (scsi_sg.h) ----
    std::uint32_t StorageDriveType(const char *rootName) override {
        return posix::DriveType(rootName);
    }
    OsHandle StorageOpen(const char *name) override {
        const int fd = posix::OpenStorageNode(name);
        if (fd < 0) return kInvalidHandle;
        auto *handle = new (std::nothrow) PosixHandle(fd);
        if (handle == nullptr) close(fd);
        return handle != nullptr ? handle : kInvalidHandle;
    }
    OsHandle DiskInterfacesOpen() override { return posix::OpenDiskInterfaces(); }
    bool DiskInterfaceEnum(OsHandle set, std::uint32_t index) override {
        return posix::EnumDiskInterface(set, index);
    }
    bool DiskInterfacePath(OsHandle set, std::uint32_t index, char *path, std::uint32_t size,
                           std::uint32_t *required) override {
        return posix::DiskInterfacePath(set, index, path, size, required);
    }
    bool DiskInterfacesDestroy(OsHandle set) override { return posix::DestroyDiskInterfaces(set); }
    bool ScsiPassThroughDirect(OsHandle device, ScsiRequest &request) override {
        PosixHandle *h = FromOs(device);
        if (h == nullptr) {
            request.transferred = 0;
            return false;
        }
        return posix::SgPassThrough(h->fd, request);
    }

    std::uint16_t SystemLanguage() override {
        return posix::LanguageFromLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                         std::getenv("LANG"));
    }
};

}  // namespace

void NoteOsError() {
    SetLastOsError(errno);
}

Platform &Native() {
    static PosixPlatform platform;
    return platform;
}

}  // namespace krt::platform
