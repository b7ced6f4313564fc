/* SPDX-License-Identifier: MIT */
// The socket of a network port on Linux.
#pragma once

#include <memory>

#include "platform/net/network_line.h"

namespace krt::platform::posix {

// Opens the network port `name` ("tcp://HOST:PORT", "rfc2217://HOST:PORT"): a TCP connection,
// non-blocking and close-on-exec, with the Nagle delay off (every frame goes out at once, as
// on a line), the host's name resolved and the connection up within net::kConnectTimeoutMs
// together. Null when the name is none (EINVAL), the host does not resolve or not in that
// time (the last OS error is then the resolver's code, negative: see OsErrorText; EAI_AGAIN
// when the resolver did not answer in time), or no address of it takes the connection in time
// (ETIMEDOUT, ECONNREFUSED...).
std::unique_ptr<net::NetworkLine> OpenNetworkLine(const char *name);

}  // namespace krt::platform::posix
