// SPDX-License-Identifier: MIT
#include "http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace krt::cli::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using NativeSocket = tcp::socket::native_handle_type;

// Connections served at once; more are closed as they come. A browser holds about six.
inline constexpr int kMaxConnections = 64;
// How long a connection may wait for the next request, and for each part of one.
inline constexpr int kIdleMs = 5000;
inline constexpr int kTransferMs = 30000;
inline constexpr std::size_t kHeaderLimit = 16 * 1024;
inline constexpr std::size_t kReadSize = 64 * 1024;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Waits until the socket can be read (or written), up to `ms`; false when the time passed.
// An error or a closed peer counts as ready: the read or write that follows reports it.
bool Ready(NativeSocket socket, bool write, int ms) {
#ifdef _WIN32
    fd_set set;
    FD_ZERO(&set);
    FD_SET(socket, &set);
    timeval wait{ms / 1000, (ms % 1000) * 1000};
    return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, &wait) != 0;
#else
    pollfd p{socket, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (r >= 0 || errno != EINTR) return r != 0;
    }
#endif
}

void ShutDown(NativeSocket socket) {
#ifdef _WIN32
    ::shutdown(socket, SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

// A blocking socket whose every read and write gives up after `timeoutMs`: Beast's
// synchronous reads and writes go through it, so that a silent or stalled peer never holds a
// connection's thread for ever.
class TimedStream {
public:
    using executor_type = tcp::socket::executor_type;
    explicit TimedStream(tcp::socket &socket) : socket_(socket) {}
    executor_type get_executor() { return socket_.get_executor(); }
    int timeoutMs = kIdleMs;

    template <class Buffers>
    std::size_t read_some(const Buffers &buffers, beast::error_code &ec) {
        if (!Ready(socket_.native_handle(), false, timeoutMs)) {
            ec = asio::error::timed_out;
            return 0;
        }
        return socket_.read_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers &buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers &buffers, beast::error_code &ec) {
        if (!Ready(socket_.native_handle(), true, timeoutMs)) {
            ec = asio::error::timed_out;
            return 0;
        }
        return socket_.write_some(buffers, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers &buffers) {
        beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    tcp::socket &socket_;
};

// A message that is not HTTP (rather than a connection that closed or went quiet).
bool Malformed(const beast::error_code &ec) {
    return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
           ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

template <class Message>
void CopyHeaders(const Response &from, Message &to) {
    for (const auto &[name, value] : from.headers) to.set(name, value);
}

}  // namespace

struct Server::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    Handlers handlers;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable ended;
    std::set<NativeSocket> live;  // the connections being served
    int threads = 0;

    void Serve(tcp::socket &socket);
    void Finished(NativeSocket socket);
    // `head`: the answer to HEAD, its length without its body.
    bool Write(TimedStream &stream, Response &response, bool keepAlive, bool head = false);
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

bool Server::Listen(const std::string &address, int port, int &bound, std::string &error) {
    beast::error_code ec;
    const auto ip = asio::ip::make_address_v4(address, ec);
    if (ec) {
        error = ec.message();
        return false;
    }
    tcp::acceptor &a = impl_->acceptor;
    a.open(tcp::v4(), ec);
#ifdef _WIN32
    // No other program may bind the same port beside this one.
    if (!ec) {
        BOOL yes = TRUE;
        ::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                     reinterpret_cast<const char *>(&yes), sizeof yes);
    }
#else
    // Only SO_REUSEADDR (a port left in TIME_WAIT is taken again), never SO_REUSEPORT: a
    // second program listening beside this one would be handed some of its connections.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
#endif
    if (!ec) a.bind(tcp::endpoint(ip, static_cast<unsigned short>(port)), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) bound = a.local_endpoint(ec).port();
    if (ec) {
        error = ec.message();
        a.close(ec);
        return false;
    }
    return true;
}

void Server::Stop() {
    impl_->stopping = true;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (NativeSocket s : impl_->live) ShutDown(s);
}

void Server::Run(Handlers handlers) {
    Impl &d = *impl_;
    d.handlers = std::move(handlers);
    while (!d.stopping) {
        if (!Ready(d.acceptor.native_handle(), false, 200)) continue;
        tcp::socket socket(d.context);
        beast::error_code ec;
        d.acceptor.accept(socket, ec);
        if (ec) continue;
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopping || d.threads >= kMaxConnections) {
            socket.close(ec);
            continue;
        }
        d.live.insert(socket.native_handle());
        ++d.threads;
        const NativeSocket handle = socket.native_handle();
        auto owned = std::make_unique<tcp::socket>(std::move(socket));
        std::thread([&d, handle, s = std::move(owned)]() mutable {
            d.Serve(*s);
            // Forgotten under the lock, so that Stop never shuts down a handle reused since.
            {
                std::lock_guard<std::mutex> forget(d.mutex);
                d.live.erase(handle);
            }
            s.reset();
            d.Finished(handle);
        }).detach();
    }
    beast::error_code ec;
    d.acceptor.close(ec);
    std::unique_lock<std::mutex> lock(d.mutex);
    for (NativeSocket s : d.live) ShutDown(s);
    d.ended.wait(lock, [&] { return d.threads == 0; });
}

bool Server::Impl::Write(TimedStream &stream, Response &response, bool keepAlive, bool head) {
    beast::error_code ec;
    stream.timeoutMs = kTransferMs;
    if (head && response.stream) {
        response.stream = nullptr;
        if (response.finished) response.finished();
    }
    if (!response.stream) {
        bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status),
                                                    11};
        CopyHeaders(response, message);
        message.body() = std::move(response.body);
        message.keep_alive(keepAlive && !response.close);
        message.prepare_payload();
        if (head) message.body().clear();  // the Content-Length stays that of the body
        bhttp::write(stream, message, ec);
        return !ec && message.keep_alive();
    }
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status), 11};
    CopyHeaders(response, message);
    message.keep_alive(false);
    message.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    bhttp::write_header(stream, serializer, ec);
    std::string chunk;
    while (!ec && !stopping) {
        chunk.clear();
        if (!response.stream(chunk)) break;
        if (!chunk.empty()) asio::write(stream, bhttp::make_chunk(asio::buffer(chunk)), ec);
    }
    if (!ec) asio::write(stream, bhttp::make_chunk_last(), ec);
    if (response.finished) response.finished();
    return false;
}

void Server::Impl::Finished(NativeSocket) {
    std::lock_guard<std::mutex> lock(mutex);
    --threads;
    ended.notify_all();
}

void Server::Impl::Serve(tcp::socket &socket) {
    TimedStream stream(socket);
    // Room for 64 KiB from the start: Beast reads as much as the buffer has room for, and a
    // body read a few hundred bytes at a time costs a system call each (under wine, a trip
    // to its server: an upload of 75 MB took 20 s).
    beast::flat_buffer buffer;
    buffer.reserve(kReadSize);
    bool keepAlive = true;
    while (keepAlive && !stopping) {
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // The limit is set once the request was admitted: a refusal (no token, say) comes first.
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        beast::error_code ec;
        stream.timeoutMs = buffer.size() > 0 ? kTransferMs : kIdleMs;
        bhttp::read_header(stream, buffer, parser, ec);
        if (ec) {
            // A request that cannot be parsed is answered; a closed or idle one is not.
            if (Malformed(ec)) {
                Response bad;
                bad.Json(
                    400,
                    R"({"ok":false,"error":{"code":"bad_request","message":"not an HTTP request"}})");
                bad.close = true;
                Write(stream, bad, false);
            }
            break;
        }
        const auto &header = parser.get();
        Request request;
        request.method = std::string(header.method_string());
        const std::string target(header.target());
        const std::size_t question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        for (const auto &field : header)
            request.headers.emplace_back(Lower(std::string(field.name_string())),
                                         std::string(field.value()));
        request.hasBody = parser.chunked() || (parser.content_length() && *parser.content_length());
        keepAlive = header.keep_alive();

        Response response;
        if (!handlers.admit(request, response)) {
            if (request.hasBody && !parser.is_done()) response.close = true;
            keepAlive = Write(stream, response, keepAlive);
            continue;
        }
        if (!parser.is_done()) {
            parser.body_limit(handlers.maxBody);
            stream.timeoutMs = kTransferMs;
            bhttp::read(stream, buffer, parser, ec);
            if (ec) {
                if (ec == bhttp::error::body_limit) {
                    Response large;
                    large.Json(
                        413,
                        R"({"ok":false,"error":{"code":"too_large","message":"the upload is larger than any backup"}})");
                    large.close = true;
                    Write(stream, large, false);
                } else if (Malformed(ec)) {
                    Response bad;
                    bad.Json(
                        400,
                        R"({"ok":false,"error":{"code":"bad_request","message":"the request body cannot be read"}})");
                    bad.close = true;
                    Write(stream, bad, false);
                }
                break;
            }
        }
        request.body = std::move(parser.get().body());
        handlers.serve(request, response);
        keepAlive = Write(stream, response, keepAlive, request.method == "HEAD");
    }
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace krt::cli::http
