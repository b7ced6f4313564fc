// SPDX-License-Identifier: MIT
#include "platform/linux/net_connect.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/linux/wait.h"

namespace krt::platform::posix {
namespace {

// The socket under the platform layer's one wait (wait.h), beside the handle's cancel signal.
class PosixSocket final : public net::SocketIo {
public:
    explicit PosixSocket(int fd) : fd_(fd) {}
    ~PosixSocket() override { close(fd_); }
    PosixSocket(const PosixSocket &) = delete;
    PosixSocket &operator=(const PosixSocket &) = delete;

    long Send(const std::uint8_t *data, std::size_t size) override {
        for (;;) {
            // MSG_NOSIGNAL: a connection the server closed gives EPIPE, not SIGPIPE.
            const ssize_t n = send(fd_, data, size, MSG_NOSIGNAL);
            if (n >= 0) return static_cast<long>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            NoteOsError();
            return -1;
        }
    }

    long Receive(std::uint8_t *data, std::size_t size) override {
        for (;;) {
            const ssize_t n = recv(fd_, data, size, 0);
            if (n > 0) {
                // Acknowledged at once, not up to 40 ms later: a server that keeps the Nagle
                // delay on (ser2net does) holds the rest of a reply back until then. The
                // system turns the setting off again by itself, so it is made after each read.
                const int on = 1;
                setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
                return static_cast<long>(n);
            }
            if (n == 0) {
                // The server closed the connection, as a line that hangs up.
                SetLastOsError(ECONNRESET);
                return -1;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            NoteOsError();
            return -1;
        }
    }

    Wait WaitFor(bool writable, int timeoutMs) override {
        switch (posix::WaitFor(fd_, writable ? POLLOUT : POLLIN, cancel_, Deadline(timeoutMs))) {
            case posix::Wait::kReady:
                return Wait::kReady;
            case posix::Wait::kTimedOut:
                return Wait::kTimedOut;
            case posix::Wait::kCancelled:
                return Wait::kCancelled;
            default:
                return Wait::kGone;
        }
    }

    bool SleepUnlessCancelled(std::uint32_t ms) override {
        return posix::SleepUnlessCancelled(std::uint64_t{ms} * 1000u, cancel_);
    }

    void SetCancel(const CancelEvent *cancel) override { cancel_ = cancel; }

    // Bytes not yet sent (SIOCOUTQNSD). Not SIOCOUTQ, which counts bytes sent and not yet
    // acknowledged: a server that delays its acknowledgements (ser2net does, up to 40 ms)
    // would hold every frame back for as long.
    std::uint32_t OutputQueued() override {
        int queued = 0;
        if (ioctl(fd_, SIOCOUTQNSD, &queued) != 0 || queued < 0) return 0;
        return static_cast<std::uint32_t>(queued);
    }

    std::uint64_t NowUs() override { return posix::NowUs(); }

private:
    int fd_;
    const CancelEvent *cancel_ = nullptr;  // the handle's cancel signal (null: none)
};

// Connects one socket to `ai` before `deadline`; the socket, or -1 with the reason noted.
int ConnectOne(const addrinfo &ai, std::uint64_t deadline) {
    const int fd =
        socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        NoteOsError();
        return -1;
    }
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            NoteOsError();
            close(fd);
            return -1;
        }
        for (;;) {
            const std::uint64_t now = posix::NowMs();
            if (now >= deadline) {
                SetLastOsError(ETIMEDOUT);
                close(fd);
                return -1;
            }
            pollfd p{fd, POLLOUT, 0};
            const int r = poll(&p, 1, static_cast<int>(deadline - now));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                NoteOsError();
                close(fd);
                return -1;
            }
            if (r > 0) break;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        if (error != 0) {
            SetLastOsError(error);
            close(fd);
            return -1;
        }
    }
    const int on = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        NoteOsError();
        close(fd);
        return -1;
    }
    return fd;
}

// A connected TCP socket to `address`, or -1 with the reason noted.
int ConnectTcp(const net::NetworkAddress &address, std::uint32_t timeoutMs) {
    const std::uint64_t deadline = posix::NowMs() + timeoutMs;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const int resolved = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (resolved != 0) {
        // The resolver's own codes are negative, apart from errno's; a system failure in it
        // has the reason in errno.
        if (resolved == EAI_SYSTEM)
            NoteOsError();
        else
            SetLastOsError(resolved);
        return -1;
    }
    int fd = -1;
    for (const addrinfo *ai = found; ai != nullptr && fd < 0; ai = ai->ai_next)
        fd = ConnectOne(*ai, deadline);
    freeaddrinfo(found);
    return fd;
}

}  // namespace

std::unique_ptr<net::NetworkLine> OpenNetworkLine(const char *name) {
    net::NetworkAddress address;
    if (!net::ParseNetworkName(name, &address)) {
        SetLastOsError(EINVAL);
        return nullptr;
    }
    const int fd = ConnectTcp(address, net::kConnectTimeoutMs);
    if (fd < 0) return nullptr;
    std::unique_ptr<net::SocketIo> io(new (std::nothrow) PosixSocket(fd));
    if (io == nullptr) {
        close(fd);
        SetLastOsError(ENOMEM);
        return nullptr;
    }
    const net::NetErrorCodes errors{ECONNRESET, ETIMEDOUT, EPROTONOSUPPORT, EINVAL};
    std::unique_ptr<net::NetworkLine> line(
        new (std::nothrow) net::NetworkLine(address.scheme, std::move(io), errors));
    if (line == nullptr) {
        SetLastOsError(ENOMEM);
        return nullptr;
    }
    line->Start();
    return line;
}

}  // namespace krt::platform::posix
