/* SPDX-License-Identifier: MIT */
// Who the console answers: the address it listens on, the Host a request must name, the
// session's token (sent by the page in a header, never in a cookie), same-origin state
// changes and the upload limit.
#pragma once

#include <cstddef>
#include <string>

#include "http_server.h"

namespace krt::cli::console {

// 128 random bits as 32 hexadecimal digits.
std::string NewToken();
// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string &a, const std::string &b);
bool IsIpv4Literal(const std::string &host);
bool IsLoopback(const std::string &host);

// --listen ADDRESS:PORT: an IPv4 address or "localhost" (taken as 127.0.0.1), a port 0..65535.
bool ParseListen(const std::string &text, std::string &host, int &port);

// A failure body in the console's one JSON style: {"ok": false, "error": {"code", "message"}}.
std::string ErrorBody(const std::string &code, const std::string &message);

class Gate {
public:
    Gate(std::string token, std::string host, int port, std::size_t maxUpload)
        : token_(std::move(token)), host_(std::move(host)), port_(port), maxUpload_(maxUpload) {}
    // Whether the request may be served, looked at before its body is read; false with the
    // refusal in `response`.
    bool Admit(const http::Request &request, http::Response &response) const;
    // The Host header names this console: its address or "localhost" with its port (no port
    // means 80), or any IPv4 address with the port when it listens on every address.
    bool HostAllowed(const std::string &host) const;

private:
    std::string token_;
    std::string host_;
    int port_;
    std::size_t maxUpload_;
};

}  // namespace krt::cli::console
