/* SPDX-License-Identifier: MIT */
// A small HTTP/1.1 server for the console: Boost.Beast reads and writes the messages, one
// thread a connection. Only this server's source includes Boost; the console sees plain
// requests and responses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krt::cli::http {

struct Request {
    std::string method;                                        // as sent: "GET", "POST", ...
    std::string path;                                          // the target before any '?'
    std::string query;                                         // after it, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;
    bool hasBody = false;  // a Content-Length above 0 or a chunked body was announced

    // The first header of that name (any case), or "".
    std::string Header(const std::string &name) const;
    // A query parameter's value as sent, or "". The console's parameters are digits and hex.
    std::string Param(const std::string &name) const;
};

struct Response {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool close = false;  // end the connection after this response
    // An open-ended body sent in chunks: called until it returns false, each time with an
    // empty `chunk` to fill (left empty: nothing is sent that time). `finished` runs once
    // when the stream ends, whichever side ended it.
    std::function<bool(std::string &chunk)> stream;
    std::function<void()> finished;

    void Set(const std::string &name, const std::string &value);
    void Json(int code, const std::string &text);
};

struct Handlers {
    std::size_t maxBody = 0;  // larger bodies are refused with 413 as they are read
    // Called once the header is in, before the body is read: false refuses the request with
    // the response as filled (the connection is closed when a body was left unread).
    std::function<bool(const Request &, Response &)> admit;
    std::function<void(const Request &, Response &)> serve;
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds an IPv4 address; port 0 takes a free port. The port bound is in `bound`.
    bool Listen(const std::string &address, int port, int &bound, std::string &error);
    // Serves until Stop, then ends every connection and waits for their threads.
    void Run(Handlers handlers);
    // From any thread.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace krt::cli::http
