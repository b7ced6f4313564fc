/* SPDX-License-Identifier: MIT */
// The few socket calls the simulator's TCP server makes, alike on POSIX and Winsock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace krt::sim {

#ifdef _WIN32
using Socket = SOCKET;
inline const Socket kNoSocket = INVALID_SOCKET;
inline void CloseSocket(Socket s) {
    closesocket(s);
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline void CloseSocket(Socket s) {
    close(s);
}
#endif

// Starts the system's sockets once per process (Winsock); true when they can be used.
bool StartSockets();

// A socket listening on host:port (port 0: the system picks one), or kNoSocket.
Socket Listen(const std::string &host, std::uint16_t port);
// The port a socket is bound to, 0 when unknown.
std::uint16_t BoundPort(Socket s);

// Waits up to `ms` for `s` to be readable; true when it is (or has failed: the next call
// says how).
bool WaitReadable(Socket s, int ms);

// Sends all of `data`; false when the connection is gone.
bool SendAll(Socket s, const std::uint8_t *data, std::size_t count);
// One receive: the byte count, 0 at the end of the stream, negative on failure.
long Receive(Socket s, std::uint8_t *data, std::size_t capacity);

}  // namespace krt::sim
