/* SPDX-License-Identifier: MIT */
// The socket of a network port on Windows (Winsock, WS2_32).
#pragma once

#include <memory>

#include "platform/net/network_line.h"

namespace krt::platform::win32 {

// Opens the network port `name` ("tcp://HOST:PORT", "rfc2217://HOST:PORT"): a TCP connection
// with the Nagle delay off, the host's name resolved (on a thread of its own) and the
// connection up within net::kConnectTimeoutMs together, its waits on a socket event
// (WSAEventSelect) beside the handle's cancel event. *key receives that event, a HANDLE no
// other open port has, under which the platform layer keeps the port. Null when the name is
// none (ERROR_INVALID_PARAMETER), the host does not resolve (WSAHOST_NOT_FOUND and the like;
// WSATRY_AGAIN when the resolver did not answer in time),
// or no address of it takes the connection in time (WSAETIMEDOUT, WSAECONNREFUSED...), the
// reason then noted as the last OS error.
std::unique_ptr<net::NetworkLine> OpenNetworkLine(const char *name, void **key);

}  // namespace krt::platform::win32
