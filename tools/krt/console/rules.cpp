// SPDX-License-Identifier: MIT
#include "rules.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>

namespace krt::cli::console {

std::string NewToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

bool SameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool IsIpv4Literal(const std::string &host) {
    int dots = 0;
    int digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

bool IsLoopback(const std::string &host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]";
}

bool ParseListen(const std::string &text, std::string &host, int &port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(digits) > 65535 || (!IsIpv4Literal(host) && host != "localhost"))
        return false;
    if (host == "localhost") host = "127.0.0.1";
    port = std::stoi(digits);
    return true;
}

std::string ErrorBody(const std::string &code, const std::string &message) {
    return nlohmann::json{{"ok", false}, {"error", {{"code", code}, {"message", message}}}}.dump();
}

bool Gate::HostAllowed(const std::string &host) const {
    // Without a port the request went to the scheme's default port.
    std::string name = host;
    int port = 80;
    if (const std::size_t colon = host.rfind(':'); colon != std::string::npos) {
        const std::string digits = host.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        name = host.substr(0, colon);
        port = std::stoi(digits);
    }
    if (port != port_) return false;
    return name == host_ || name == "localhost" || (host_ == "0.0.0.0" && IsIpv4Literal(name));
}

bool Gate::Admit(const http::Request &request, http::Response &response) const {
    const auto refuse = [&](int status, const char *code, const char *why) {
        response.Json(status, ErrorBody(code, why));
        return false;
    };
    // DNS rebinding: a page of another site that made its name point here still names that
    // site in Host.
    const std::string host = request.Header("Host");
    if (!HostAllowed(host)) return refuse(403, "forbidden_host", "forbidden host");

    // The page's style and script hold no secret: a browser fetches them without the header.
    // (Nor does the answer to a browser's look for an icon: there is none.)
    if (request.method == "GET" &&
        (request.path == "/console.css" || request.path == "/console.js" ||
         request.path == "/favicon.ico"))
        return true;
    // The token comes in a header that only the console's own page sets. The one exception
    // is the page itself, opened from the URL the console printed.
    std::string given = request.Header("X-KRT-Token");
    if (given.empty() && request.method == "GET" && request.path == "/")
        given = request.Param("token");
    if (!SameSecret(given, token_)) return refuse(403, "bad_token", "missing or wrong token");

    // An upload larger than any backup is refused before a byte of it is read; the
    // connection is closed rather than drained.
    const std::string length = request.Header("Content-Length");
    const bool digits =
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!length.empty() && (!digits || length.size() > 18 || std::stoull(length) > maxUpload_)) {
        response.close = true;
        return refuse(413, "too_large", "the upload is larger than any backup");
    }
    if (request.method != "GET" && request.method != "HEAD") {
        // Same origin only: a browser names the page that sent the request.
        const std::string origin = request.Header("Origin");
        if (!origin.empty() && origin != "http://" + host)
            return refuse(403, "cross_origin", "cross-origin request");
        const std::string site = request.Header("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none")
            return refuse(403, "cross_origin", "cross-site request");
    }
    return true;
}

}  // namespace krt::cli::console
