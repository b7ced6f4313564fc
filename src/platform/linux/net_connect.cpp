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

#include <atomic>
#include <cerrno>
#include <new>
#include <string>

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
            if (n > 0) ackOwed_ = false;  // the segment carries the acknowledgement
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
                ackOwed_ = true;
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
        // What came is acknowledged at once before waiting for more, not up to 40 ms later:
        // a server that keeps the Nagle delay on (ser2net does) holds the rest of a reply
        // back until then. The system turns the setting off again by itself, so it is made
        // before each such wait; a send since the last receive has acknowledged it already.
        if (!writable && ackOwed_) {
            const int on = 1;
            setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
            ackOwed_ = false;
        }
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

    bool SleepUnlessCancelled(std::uint64_t us) override {
        return posix::SleepUnlessCancelled(us, cancel_);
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
    bool ackOwed_ = false;                 // data came since the last segment this side sent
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

// One lookup in the system resolver's own threads (getaddrinfo_a). A lookup the open gives
// up on is cancelled; one the resolver is already working on cannot be, and its record must
// stay until the resolver has finished with it: it goes on a list of abandoned lookups, which
// every later lookup sweeps of the finished ones. The list is a lock-free stack; a sweep takes
// it whole, so two sweeps never hold the same record.
struct Lookup {
    gaicb request{};
    addrinfo hints{};
    std::string host;
    std::string port;
    Lookup *next = nullptr;
};

std::atomic<Lookup *> abandonedLookups{nullptr};

void Abandon(Lookup *lookup) {
    lookup->next = abandonedLookups.load(std::memory_order_relaxed);
    while (!abandonedLookups.compare_exchange_weak(lookup->next, lookup, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
    }
}

void Free(Lookup *lookup) {
    if (lookup->request.ar_result != nullptr) freeaddrinfo(lookup->request.ar_result);
    delete lookup;
}

void SweepAbandoned() {
    Lookup *list = abandonedLookups.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        Lookup *next = list->next;
        if (gai_error(&list->request) == EAI_INPROGRESS)
            Abandon(list);
        else
            Free(list);
        list = next;
    }
}

// Notes a resolver failure: its own codes are negative, apart from errno's; a system failure
// in it has the reason in errno.
void NoteResolverError(int code) {
    if (code == EAI_SYSTEM)
        NoteOsError();
    else
        SetLastOsError(code);
}

// The addresses of `address` (the caller frees them), found before `deadline` (NowMs), or
// null with the reason noted: a name that does not resolve in time is EAI_AGAIN, the
// resolver's "temporary failure in name resolution".
addrinfo *Resolve(const net::NetworkAddress &address, std::uint64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address needs no resolver: it is taken at once, without a lookup.
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    addrinfo *found = nullptr;
    const int numeric = getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
    if (numeric == 0) return found;
    if (numeric != EAI_NONAME) {
        NoteResolverError(numeric);
        return nullptr;
    }
    SweepAbandoned();
    auto *lookup = new (std::nothrow) Lookup;
    if (lookup == nullptr) {
        SetLastOsError(ENOMEM);
        return nullptr;
    }
    lookup->host = address.host;
    lookup->port = address.port;
    lookup->hints = hints;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_service = lookup->port.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb *requests[1] = {&lookup->request};
    const int started = getaddrinfo_a(GAI_NOWAIT, requests, 1, nullptr);
    if (started != 0) {
        NoteResolverError(started);
        delete lookup;
        return nullptr;
    }
    int status = EAI_INPROGRESS;
    for (;;) {
        status = gai_error(&lookup->request);
        if (status != EAI_INPROGRESS) break;
        const std::uint64_t now = posix::NowMs();
        if (now >= deadline) break;
        const std::uint64_t left = deadline - now;
        const timespec wait{static_cast<time_t>(left / 1000),
                            static_cast<long>((left % 1000) * 1000000)};
        // Ends when the lookup is done, at the time-out, or at a signal: the loop looks again.
        gai_suspend(requests, 1, &wait);
    }
    if (status == EAI_INPROGRESS) {
        if (gai_cancel(&lookup->request) == EAI_CANCELED)
            Free(lookup);
        else
            Abandon(lookup);  // finished meanwhile, or still running: a later sweep frees it
        SetLastOsError(EAI_AGAIN);
        return nullptr;
    }
    if (status != 0) {
        NoteResolverError(status);
        Free(lookup);
        return nullptr;
    }
    found = lookup->request.ar_result;
    lookup->request.ar_result = nullptr;
    delete lookup;
    return found;
}

// A connected TCP socket to `address`, or -1 with the reason noted; the name's lookup and
// the connection together within timeoutMs.
int ConnectTcp(const net::NetworkAddress &address, std::uint32_t timeoutMs) {
    const std::uint64_t deadline = posix::NowMs() + timeoutMs;
    addrinfo *found = Resolve(address, deadline);
    if (found == nullptr) return -1;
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
