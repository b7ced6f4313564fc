/* SPDX-License-Identifier: MIT */
// Connecting the socket of a network port on Linux.
#pragma once

#include <cstdint>

#include "platform/net/network_port.h"

namespace krt::platform::posix {

// A connected TCP socket to `address`, non-blocking, close-on-exec, with the Nagle delay off
// (every byte the serial link writes goes out at once, as on a line); -1 when the host does not
// resolve (the last OS error is then the resolver's code, negative, see OsErrorText), no
// address of it takes the connection, or none is up within `timeoutMs` (ETIMEDOUT).
int ConnectTcp(const net::NetworkAddress &address, std::uint32_t timeoutMs);

}  // namespace krt::platform::posix
