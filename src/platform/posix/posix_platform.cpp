// SPDX-License-Identifier: MIT
// The platform layer on Linux: termios for the serial port, CLOCK_MONOTONIC and nanosleep for
// the clock, the locale environment for the language.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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
#include "platform/line_pacer.h"
#include "platform/net/network_port.h"
#include "platform/platform.h"
#include "platform/posix/com_names.h"
#include "platform/posix/net_connect.h"
#include "platform/posix/scsi_sg.h"
#include "platform/posix/serial_termios.h"
#include "platform/posix/wait.h"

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
    // The handle's cancel signal, watched by every wait of a transfer (-1: none).
    int cancelFd = -1;
    LinePacer pacer;
};

PosixHandle *FromOs(OsHandle handle) {
    return IsOpen(handle) ? static_cast<PosixHandle *>(handle) : nullptr;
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

int CancelFd(const CancelEvent *cancel) {
    if (cancel == nullptr || cancel->Waitable() == CancelEvent::kNone) return -1;
    return static_cast<int>(cancel->Waitable());
}

// Bytes the terminal's output queue still holds (TIOCOUTQ); 0 where the driver does not
// count them (a pseudo-terminal reports 0 whatever its buffer holds).
std::uint32_t OutputQueued(int fd) {
    int queued = 0;
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<std::uint32_t>(queued);
}

// Bits of one character on the wire: start bit, data bits, parity bit, stop bits (one and a
// half counted as two).
std::uint32_t BitsPerCharacter(const SerialState &state) {
    return 1u + state.byteSize + (state.parity != 0 ? 1u : 0u) + (state.stopBits != 0 ? 2u : 1u);
}

// ---- network ports ----
// The socket of a network port is used as the terminal is: non-blocking, every wait in
// WaitFor under the port's time-outs and its cancel signal, writes kept at the speed of the
// line the server drives. Bytes to send go through the line's queue, so that a Telnet
// command or the second half of an escaped 0xFF is never lost when a wait ends early.

enum class Sent { kAll, kTimedOut, kCancelled, kGone };

void NetLineGone(NetLine &line, int reason) {
    line.gone = true;
    if (reason != 0) SetLastOsError(reason);
}

// Sends the line's queue until no more than `keep` bytes are left (0: all of it), or until
// the port's write time-out passes with nothing taken (each byte taken restarts it), or the
// cancel signal is raised.
Sent NetSend(PosixHandle &h, int timeoutMs, std::size_t keep = 0) {
    NetLine &line = *h.net;
    std::vector<std::uint8_t> &out = line.telnet.Outgoing();
    posix::Deadline deadline(timeoutMs);
    while (out.size() > keep) {
        if (line.gone) return Sent::kGone;
        const ssize_t n = send(h.fd, out.data(), out.size() - keep, MSG_NOSIGNAL);
        if (n > 0) {
            out.erase(out.begin(), out.begin() + n);
            deadline = posix::Deadline(timeoutMs);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const posix::Wait w = posix::WaitFor(h.fd, POLLOUT, h.cancelFd, deadline);
            if (w == posix::Wait::kReady) continue;
            if (w == posix::Wait::kTimedOut) return Sent::kTimedOut;
            if (w == posix::Wait::kCancelled) return Sent::kCancelled;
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
            if (!line.telnet.Outgoing().empty()) NetSend(h, 0);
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
                 const posix::Deadline &deadline) {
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
        const posix::Wait w = posix::WaitFor(h.fd, POLLIN, h.cancelFd, deadline);
        if (w == posix::Wait::kReady) continue;
        // A time-out reads 0 bytes; so does a cancel, which the link then sees.
        if (w != posix::Wait::kLineGone) return true;
        NetLineGone(*h.net, ECONNRESET);
        return false;
    }
}

// Writes a frame as the terminal does (paced, one call, the write time-out per byte taken).
// When a wait ends early, the bytes not yet sent are taken back, as a local port's unwritten
// ones never reach the line; only the second half of an escaped 0xFF whose first half went
// out stays queued, so that the server never reads a command that is not one.
bool NetWrite(PosixHandle &h, const std::uint8_t *data, std::uint32_t size, std::uint32_t *count,
              int timeoutMs) {
    NetLine &line = *h.net;
    if (line.gone) return false;
    const std::uint64_t waitUs = h.pacer.WaitBefore(posix::NowUs(), size, OutputQueued(h.fd));
    if (waitUs > 0 && !posix::SleepUnlessCancelled((waitUs + 999) / 1000, h.cancelFd))
        return true;  // cancelled: nothing written
    std::vector<std::uint8_t> &out = line.telnet.Outgoing();
    const std::size_t control = out.size();
    for (std::uint32_t i = 0; i < size; ++i) {
        if (line.scheme == net::Scheme::kRaw)
            out.push_back(data[i]);
        else
            line.telnet.QueueData(data[i]);
    }
    const std::size_t queued = out.size();
    const Sent sent = NetSend(h, timeoutMs);
    if (sent == Sent::kGone) return false;
    if (sent == Sent::kAll) {
        *count = size;
        h.pacer.Wrote(posix::NowUs(), size);
        return true;
    }
    const std::size_t gone = queued - out.size();
    std::size_t encoded = gone > control ? gone - control : 0;
    std::uint32_t written = 0;
    std::size_t position = 0;
    bool halfEscape = false;
    while (written < size && position < encoded) {
        const std::size_t width =
            line.scheme == net::Scheme::kRfc2217 && data[written] == net::kIac ? 2 : 1;
        halfEscape = position + width > encoded;
        position += width;
        ++written;
    }
    // Everything after the byte being sent is dropped; a half-sent escape keeps its rest, and
    // Telnet commands queued before the frame that did not go yet stay queued.
    out.resize(gone < control ? control - gone : (halfEscape ? 1 : 0));
    *count = written;
    h.pacer.Wrote(posix::NowUs(), written);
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
        if (NetSend(h, 0) == Sent::kGone) return false;
    }
    return true;
}

// An RFC 2217 server is told the settings and has to confirm them within the connect time;
// a raw port takes them as given, since its line is set on the server.
bool NetSetState(PosixHandle &h, const SerialState &state) {
    NetLine &line = *h.net;
    if (line.gone) return false;
    if (line.scheme == net::Scheme::kRfc2217) {
        line.telnet.RequestSettings(state);
        const posix::Deadline deadline(static_cast<int>(net::kConnectTimeoutMs));
        if (NetSend(h, static_cast<int>(net::kConnectTimeoutMs)) != Sent::kAll) {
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
            const posix::Wait w = posix::WaitFor(h.fd, POLLIN, h.cancelFd, deadline);
            if (w == posix::Wait::kLineGone) {
                NetLineGone(line, ECONNRESET);
                return false;
            }
            if (w != posix::Wait::kReady) {
                SetLastOsError(ETIMEDOUT);
                return false;
            }
        }
        h.next = h.end = 0;
        // A server that cannot set the rate reports the one it has.
        if (line.telnet.ServerBaud() != state.baudRate) {
            SetLastOsError(EINVAL);
            return false;
        }
    }
    line.state = state;
    h.pacer.SetRate(state.baudRate, BitsPerCharacter(state));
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
        NetSend(*handle, 0);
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
        if (!posix::SetSerialState(h->fd, state)) return false;
        h->pacer.SetRate(state.baudRate, BitsPerCharacter(state));
        return true;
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
        const posix::Deadline deadline(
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
                const posix::Wait w = posix::WaitFor(h->fd, POLLIN, h->cancelFd, deadline);
                if (w == posix::Wait::kReady) continue;
                // A time-out reads 0 bytes; so does a cancel, which the link then sees.
                return w != posix::Wait::kLineGone;
            }
            // End of file or EIO: the other side hung up or the adapter is gone. Said at
            // once, since waiting would not bring the line back.
            if (n < 0) NoteOsError();
            return false;
        }
    }

    bool SerialWriteByte(OsHandle port, std::uint8_t byte, std::uint32_t *count) override {
        return SerialWrite(port, &byte, 1, count);
    }

    bool SerialWrite(OsHandle port, const std::uint8_t *data, std::uint32_t size,
                     std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        PosixHandle *h = FromOs(port);
        if (h == nullptr || count == nullptr || (data == nullptr && size > 0)) return false;
        if (h->net != nullptr)
            return NetWrite(
                *h, data, size, count,
                TransferTimeout(h->timeouts.writeTotalMultiplier, h->timeouts.writeTotalConstant));
        // At the speed of the wire: wait until at most this frame's worth of earlier bytes is
        // still to go out. The wait is a pause, not a port time-out, and a cancel ends it.
        const std::uint64_t waitUs = h->pacer.WaitBefore(posix::NowUs(), size, OutputQueued(h->fd));
        if (waitUs > 0 && !posix::SleepUnlessCancelled((waitUs + 999) / 1000, h->cancelFd))
            return true;  // cancelled: nothing written
        const int timeoutMs =
            TransferTimeout(h->timeouts.writeTotalMultiplier, h->timeouts.writeTotalConstant);
        // Each byte the system takes restarts the time-out, as for a frame written a byte a
        // call: only a wait in which nothing at all was taken ends the write.
        posix::Deadline deadline(timeoutMs);
        while (*count < size) {
            const ssize_t n = write(h->fd, data + *count, size - *count);
            if (n > 0) {
                *count += static_cast<std::uint32_t>(n);
                h->pacer.Wrote(posix::NowUs(), static_cast<std::uint32_t>(n));
                deadline = posix::Deadline(timeoutMs);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) return true;  // nothing taken: counts as not written
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                const posix::Wait w = posix::WaitFor(h->fd, POLLOUT, h->cancelFd, deadline);
                if (w == posix::Wait::kReady) continue;
                return w != posix::Wait::kLineGone;  // a time-out or a cancel: the rest unsent
            }
            NoteOsError();
            return false;
        }
        return true;
    }

    void SerialSetCancel(OsHandle port, const CancelEvent *cancel) override {
        PosixHandle *h = FromOs(port);
        if (h != nullptr) h->cancelFd = CancelFd(cancel);
    }

    bool CloseHandle(OsHandle handle) override {
        PosixHandle *h = FromOs(handle);
        if (h == nullptr) return false;
        const bool ok = close(h->fd) == 0;
        if (!ok) NoteOsError();
        delete h;
        return ok;
    }

    std::uint32_t TickCount() override { return static_cast<std::uint32_t>(posix::NowMs()); }

    void Sleep(std::uint32_t ms) override { SleepMs(ms); }

    bool SleepUnlessCancelled(std::uint32_t ms, const CancelEvent *cancel) override {
        return posix::SleepUnlessCancelled(ms, CancelFd(cancel));
    }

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
