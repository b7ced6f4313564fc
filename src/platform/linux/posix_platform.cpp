// SPDX-License-Identifier: MIT
// The platform layer on Linux: termios for the serial port, CLOCK_MONOTONIC and nanosleep for
// the clock, the locale environment for the language.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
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

#include "platform/line_pacer.h"
#include "platform/linux/com_names.h"
#include "platform/linux/net_connect.h"
#include "platform/linux/scsi_sg.h"
#include "platform/linux/serial_termios.h"
#include "platform/linux/wait.h"
#include "platform/net/network_line.h"
#include "platform/platform.h"
#include "settings/process_values.h"

namespace krt::platform {
namespace {

// Bytes a one-byte read may take from the port at once and keep for the reads after it.
inline constexpr std::size_t kReadAheadBytes = 4096;

// What an OsHandle points to on this system.
struct PosixHandle {
    explicit PosixHandle(int descriptor) : fd(descriptor) {}

    int fd;
    // A network port (fd then -1); null for a terminal.
    std::unique_ptr<net::NetworkLine> net;
    SerialTimeouts timeouts{};
    // What a read took from the port beyond the byte it was asked for: ahead[next, end) is
    // still to be handed out. A frame then costs one system call per burst of bytes instead
    // of one per byte, and no wait changes: each byte is still served by one read.
    std::uint8_t ahead[kReadAheadBytes];
    std::size_t next = 0;
    std::size_t end = 0;
    // The handle's cancel signal, watched by every wait of a transfer (null: none).
    const CancelEvent *cancel = nullptr;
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

class PosixPlatform final : public Platform {
public:
    OsHandle SerialOpen(const char *name) override {
        if (name == nullptr) return kInvalidHandle;
        const std::string path = posix::ComDevicePath(name);
        if (net::IsNetworkName(path.c_str())) {
            std::unique_ptr<net::NetworkLine> line = posix::OpenNetworkLine(path.c_str());
            if (line == nullptr) return kInvalidHandle;
            auto *handle = new (std::nothrow) PosixHandle(-1);
            if (handle == nullptr) {
                SetLastOsError(ENOMEM);
                return kInvalidHandle;
            }
            handle->net = std::move(line);
            return handle;
        }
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
        if (h->net != nullptr) return h->net->Purge(flags);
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
        if (h->net != nullptr) return h->net->GetState(state);
        return posix::GetSerialState(h->fd, state);
    }

    bool SerialSetState(OsHandle port, const SerialState &state) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr) return false;
        if (h->net != nullptr) return h->net->SetState(state);
        if (!posix::SetSerialState(h->fd, state)) return false;
        h->pacer.SetRate(state.baudRate, BitsPerCharacter(state));
        return true;
    }

    bool SerialGetTimeouts(OsHandle port, SerialTimeouts *timeouts) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr || timeouts == nullptr) return false;
        if (h->net != nullptr) h->net->GetTimeouts(&h->timeouts);
        *timeouts = h->timeouts;
        return true;
    }

    bool SerialSetTimeouts(OsHandle port, const SerialTimeouts &timeouts) override {
        PosixHandle *h = FromOs(port);
        if (h == nullptr) return false;
        if (h->net != nullptr) h->net->SetTimeouts(timeouts);
        h->timeouts = timeouts;
        return true;
    }

    // A terminal keeps no error state that a later transfer would trip over (a line that is
    // gone shows in the read instead), so there is nothing to clear: no system call. A network
    // port whose connection ended is gone.
    bool SerialClearErrors(OsHandle port) override {
        const PosixHandle *h = FromOs(port);
        return h != nullptr && (h->net == nullptr || h->net->ClearErrors());
    }

    bool SerialReadByte(OsHandle port, std::uint8_t *byte, std::uint32_t *count) override {
        if (count != nullptr) *count = 0;
        PosixHandle *h = FromOs(port);
        if (h == nullptr || byte == nullptr || count == nullptr) return false;
        if (h->net != nullptr) return h->net->ReadByte(byte, count);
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
        for (;;) {
            // Read first: while a frame streams in, the bytes are usually there already and
            // the wait would cost a system call for nothing. The descriptor does not block,
            // so this takes what the port holds, up to the read-ahead buffer.
            const ssize_t n = read(h->fd, h->ahead, sizeof h->ahead);
            if (n > 0) {
                // The peer answers only what it received: what was written has left the line.
                h->pacer.Forget();
                h->next = 1;
                h->end = static_cast<std::size_t>(n);
                *byte = h->ahead[0];
                *count = 1;
                return true;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                const posix::Wait w = posix::WaitFor(h->fd, POLLIN, h->cancel, deadline);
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
        if (h->net != nullptr) return h->net->Write(data, size, count);
        // At the speed of the wire: wait until at most this frame's worth of earlier bytes is
        // still to go out. The wait is a pause, not a port time-out, and a cancel ends it.
        const std::uint64_t waitUs = h->pacer.WaitBefore(posix::NowUs(), size, OutputQueued(h->fd));
        if (waitUs > 0 && !posix::SleepUnlessCancelled(waitUs, h->cancel))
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
                const posix::Wait w = posix::WaitFor(h->fd, POLLOUT, h->cancel, deadline);
                if (w == posix::Wait::kReady) continue;
                return w != posix::Wait::kLineGone;  // a time-out or a cancel: the rest unsent
            }
            NoteOsError();
            return false;
        }
        return true;
    }

    bool SerialPauseAfterSent(OsHandle port, std::uint32_t ms, const CancelEvent *cancel) override {
        const PosixHandle *h = FromOs(port);
        std::uint64_t unsentUs = 0;
        if (h != nullptr)
            unsentUs = h->net != nullptr ? h->net->UnsentUs()
                                         : h->pacer.UnsentUs(posix::NowUs(), OutputQueued(h->fd));
        return posix::SleepUnlessCancelled(unsentUs + std::uint64_t{ms} * 1000u, cancel);
    }

    void SerialSetCancel(OsHandle port, const CancelEvent *cancel) override {
        PosixHandle *h = FromOs(port);
        if (h != nullptr) h->cancel = cancel;
        if (h != nullptr && h->net != nullptr) h->net->SetCancel(cancel);
    }

    bool CloseHandle(OsHandle handle) override {
        PosixHandle *h = FromOs(handle);
        if (h == nullptr) return false;
        // A network port's socket closes with its line.
        const bool ok = h->fd < 0 || close(h->fd) == 0;
        if (!ok) NoteOsError();
        delete h;
        return ok;
    }

    std::uint32_t TickCount() override { return static_cast<std::uint32_t>(posix::NowMs()); }

    void Sleep(std::uint32_t ms) override { SleepMs(ms); }

    bool SleepUnlessCancelled(std::uint32_t ms, const CancelEvent *cancel) override {
        return posix::SleepUnlessCancelled(std::uint64_t{ms} * 1000u, cancel);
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
    // ---- device interfaces: the disk class alone (scsi_sg.h) ----
    OsHandle GetDeviceInterfaceSet(const Guid &interfaceClass) override {
        // The module's USB driver exists only on Windows.
        if (!SameGuid(interfaceClass, kDiskInterfaceClass)) return kInvalidHandle;
        return posix::OpenDiskInterfaces();
    }
    EnumResult EnumDeviceInterface(OsHandle set, const Guid &, std::uint32_t position,
                                   DeviceInterface *found) override {
        return posix::EnumDiskInterface(set, position, found);
    }
    int GetDeviceInterfacePath(OsHandle set, const DeviceInterface &iface, char *path,
                               std::size_t capacity) override {
        return posix::DiskInterfacePath(set, iface, path, capacity);
    }
    bool DestroyDeviceInterfaceSet(OsHandle set) override {
        return posix::DestroyDiskInterfaces(set);
    }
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
