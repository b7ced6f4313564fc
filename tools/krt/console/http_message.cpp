// SPDX-License-Identifier: MIT
// The console's requests and responses (http_server.h), apart from the server itself so that
// the rules about them build and test without Boost.
#include <algorithm>
#include <cctype>

#include "http_server.h"

namespace krt::cli::http {
namespace {

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

std::string Request::Header(const std::string &name) const {
    const std::string key = Lower(name);
    for (const auto &[n, v] : headers)
        if (n == key) return v;
    return "";
}

std::string Request::Param(const std::string &name) const {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string pair = query.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        at = end + 1;
    }
    return "";
}

void Response::Set(const std::string &name, const std::string &value) {
    for (auto &[n, v] : headers)
        if (Lower(n) == Lower(name)) {
            v = value;
            return;
        }
    headers.emplace_back(name, value);
}

void Response::Json(int code, const std::string &text) {
    status = code;
    Set("Content-Type", "application/json");
    body = text;
}

}  // namespace krt::cli::http
