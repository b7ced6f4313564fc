// SPDX-License-Identifier: MIT
#include "sockets.h"

#include <climits>

namespace krt::sim {

// Gives POSIX and Winsock stream sockets one set of calls. Listen runs the once-per-process start
// itself and hands back a socket the caller must close; BoundPort then tells which port it got.
// WaitReadable paces a loop around Receive, while SendAll repeats its call until the whole buffer
// is out.
bool StartSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
#else
    return true;
#endif
}

Socket Listen(const std::string &host, std::uint16_t port) {
    if (!StartSockets()) return kNoSocket;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An empty host passes a null name, which AI_PASSIVE turns into the wildcard address.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found) != 0)
        return kNoSocket;
    Socket s = kNoSocket;
    // The first address that both binds and listens wins; a socket that fails either is closed
    // before the next try.
    for (const addrinfo *ai = found; ai != nullptr && s == kNoSocket; ai = ai->ai_next) {
        s = socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == kNoSocket) continue;
#ifndef _WIN32
        // Lets a restarted server bind while old connections linger in TIME_WAIT.
        const int on = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        if (bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 || listen(s, 4) != 0) {
            CloseSocket(s);
            s = kNoSocket;
        }
    }
    freeaddrinfo(found);
    return s;
}

std::uint16_t BoundPort(Socket s) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port);
    return 0;
}

bool WaitReadable(Socket s, int ms) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    // 1500 ms becomes 1 s and 500000 us.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return select(static_cast<int>(s + 1), &readable, nullptr, nullptr, &tv) != 0;
}

bool SendAll(Socket s, const std::uint8_t *data, std::size_t count) {
    while (count > 0) {
        // Winsock takes an int length, so larger buffers go in pieces; a short send just advances
        // and loops.
        const int chunk = count > INT_MAX ? INT_MAX : static_cast<int>(count);
#ifdef _WIN32
        const int n = send(s, reinterpret_cast<const char *>(data), chunk, 0);
#else
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE.
        const ssize_t n = send(s, data, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
#endif
        if (n <= 0) return false;
        data += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

long Receive(Socket s, std::uint8_t *data, std::size_t capacity) {
    const int chunk = capacity > INT_MAX ? INT_MAX : static_cast<int>(capacity);
#ifdef _WIN32
    return recv(s, reinterpret_cast<char *>(data), chunk, 0);
#else
    return static_cast<long>(recv(s, data, static_cast<std::size_t>(chunk), 0));
#endif
}

}  // namespace krt::sim
