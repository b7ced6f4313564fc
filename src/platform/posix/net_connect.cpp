// SPDX-License-Identifier: MIT
#include "platform/posix/net_connect.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace krt::platform::posix {
namespace {

// The monotonic clock keeps deadlines unaffected by changes to the system's date.
std::uint64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// Connects one socket to `ai` before `deadline`; the socket, or -1 with the reason noted.
int ConnectOne(const addrinfo &ai, std::uint64_t deadline) {
    const int fd =
        socket(ai.ai_family, ai.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) {
        NoteOsError();
        return -1;
    }
    if (connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        // A non-blocking connect usually reports EINPROGRESS and finishes in the background; any
        // other error is final for this address.
        if (errno != EINPROGRESS) {
            NoteOsError();
            close(fd);
            return -1;
        }
        for (;;) {
            // The time left is worked out afresh each round, so a signal that interrupts poll does
            // not lengthen the wait.
            const std::uint64_t now = NowMs();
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
            // A poll that ran out (0) loops back to the deadline check, which reports the
            // time-out.
            if (r > 0) break;
        }
        // Writable only means the attempt has ended; SO_ERROR tells whether it succeeded, and its
        // code is recorded directly because errno does not hold it.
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

}  // namespace

int ConnectTcp(const net::NetworkAddress &address, std::uint32_t timeoutMs) {
    // One deadline covers all addresses, and time spent resolving the name counts against it: with
    // 3000 ms, 1200 used before the second address leaves it 1800.
    const std::uint64_t deadline = NowMs() + timeoutMs;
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
    // Addresses are tried in the resolver's order until one connects; if none does, the last OS
    // error is that of the last one tried.
    for (const addrinfo *ai = found; ai != nullptr && fd < 0; ai = ai->ai_next)
        fd = ConnectOne(*ai, deadline);
    freeaddrinfo(found);
    return fd;
}

}  // namespace krt::platform::posix
