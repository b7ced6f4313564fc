/* SPDX-License-Identifier: MIT */
// What the bridge's tests and its load benchmark share: a Mosquitto broker of their own on a
// free loopback port, a program in the background, and an MQTT client that keeps what it
// hears.
#pragma once

#include <mosquitto.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace krt::test {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t size = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &size);
    close(s);
    return ntohs(a.sin_port);
}

inline bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// A program in the background, its output in a file; ended with the signal asked for.
class Child {
public:
    Child(const std::vector<std::string> &args, const fs::path &log) {
        pid_ = fork();
        if (pid_ == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() { End(SIGKILL); }
    pid_t pid() const { return pid_; }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Sends `signal` and waits; the exit status, or 128 + the signal.
    int End(int signal) {
        if (pid_ <= 0) return status_;
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Mosquitto on a loopback port of its own (and a TLS listener when given its files).
class Broker {
public:
    // `tlsLines` (a second listener on `tlsPort`, or global settings) follow the first
    // listener; `head` comes before it.
    explicit Broker(const fs::path &dir, const std::string &tlsLines = "", int tlsPort = 0,
                    const std::string &head = "")
        : dir_(dir), port_(FreePort()), tlsLines_(tlsLines), tlsPort_(tlsPort), head_(head) {
        Start();
    }
    void Start() {
        std::ofstream(dir_ / "mosquitto.conf")
            << head_ << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\n"
            << tlsLines_
            << (tlsLines_.find("persistence") == std::string::npos ? "persistence false\n" : "");
        process_ =
            std::make_unique<Child>(std::vector<std::string>{KRT_MOSQUITTO_BROKER, "-c",
                                                             (dir_ / "mosquitto.conf").string()},
                                    dir_ / "mosquitto.log");
        for (int i = 0; i < 100 && !(Accepts(port_) && (tlsPort_ == 0 || Accepts(tlsPort_))); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // SIGTERM lets the broker save what it keeps for sessions that persist.
    void Stop(int signal = SIGKILL) {
        if (process_) process_->End(signal);
        process_.reset();
    }
    int port() const { return port_; }
    std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

private:
    fs::path dir_;
    int port_;
    std::string tlsLines_;
    int tlsPort_;
    std::string head_;
    std::unique_ptr<Child> process_;
};

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// The test's own MQTT client: follows every topic and keeps what it hears.
class Watcher {
public:
    // With a `sessionId`, the broker keeps the subscription and what arrives for it while
    // this client is away, across its own restarts.
    explicit Watcher(int port, const char *sessionId = nullptr) {
        mosquitto_lib_init();
        client_ = mosquitto_new(sessionId, sessionId == nullptr, this);
        mosquitto_message_callback_set(
            client_, [](mosquitto *, void *self, const mosquitto_message *m) {
                auto *me = static_cast<Watcher *>(self);
                const std::lock_guard<std::mutex> lock(me->mutex_);
                me->messages_.push_back({m->topic,
                                         std::string(static_cast<const char *>(m->payload),
                                                     static_cast<std::size_t>(m->payloadlen)),
                                         m->retain});
                me->arrived_.notify_all();
            });
        mosquitto_connect_callback_set(client_, [](mosquitto *c, void *, int rc) {
            if (rc == 0) mosquitto_subscribe(c, nullptr, "#", 1);
        });
        mosquitto_reconnect_delay_set(client_, 1, 1, false);
        mosquitto_connect(client_, "127.0.0.1", port, 30);
        mosquitto_loop_start(client_);
    }
    ~Watcher() {
        mosquitto_disconnect(client_);
        mosquitto_loop_stop(client_, false);
        mosquitto_destroy(client_);
    }
    void Publish(const std::string &topic, const std::string &payload) {
        mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    }
    // The first message heard (since `from`) that `match` accepts, within `seconds`.
    bool Await(const std::function<bool(const Message &)> &match, Message &found,
               double seconds = 10, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until =
            Clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        std::size_t next = from;
        for (;;) {
            for (; next < messages_.size(); ++next)
                if (match(messages_[next])) {
                    found = messages_[next];
                    return true;
                }
            if (arrived_.wait_until(lock, until) == std::cv_status::timeout &&
                next == messages_.size())
                return false;
        }
    }
    bool Await(const std::string &topic, const std::string &payload, double seconds = 10,
               std::size_t from = 0) {
        Message m;
        return Await([&](const Message &x) { return x.topic == topic && x.payload == payload; }, m,
                     seconds, from);
    }
    // A result with the given id.
    json Result(const std::string &module, const json &id, double seconds = 15) {
        Message m;
        if (!Await(
                [&](const Message &x) {
                    if (x.topic != "krt/" + module + "/result") return false;
                    const json r = json::parse(x.payload, nullptr, false);
                    return r.is_object() && r.value("id", json()) == id;
                },
                m, seconds))
            return json();
        return json::parse(m.payload);
    }
    std::size_t Count() {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    std::vector<Message> Since(std::size_t from) {
        const std::lock_guard<std::mutex> lock(mutex_);
        return {messages_.begin() + static_cast<std::ptrdiff_t>(std::min(from, messages_.size())),
                messages_.end()};
    }

private:
    mosquitto *client_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
};

}  // namespace krt::test
