/* SPDX-License-Identifier: MIT */
// One module of a bridge, on a thread of its own with a broker connection of its own (whose
// last will is the module's "offline"): it opens the module and opens it again when it goes
// away, watches for fingers between commands, runs the commands that come on its topic one
// at a time, and publishes events and results in order, keeping them in a bounded queue while
// the broker is away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../session.h"
#include "command.h"
#include "mqtt.h"
#include "settings.h"

namespace krt::cli::bridge {

// What leaves for the broker, in order.
struct Outgoing {
    std::string topic;
    std::string payload;
};

// A bounded queue that drops its oldest entry when full and counts what it dropped. What was
// handed to the broker stays in it, in flight, until the broker acknowledges it; when the
// connection breaks first, it is sent again in its place (at least once, in order).
class OutgoingQueue {
public:
    explicit OutgoingQueue(std::size_t limit) : limit_(limit == 0 ? 1 : limit) {}
    void Push(Outgoing item);
    // The next entry not yet in flight, or null.
    const Outgoing *Next() const;
    void Sent(int messageId);          // the entry Next() gave is in flight under this id
    void Acknowledged(int messageId);  // and is done
    void Resend();                     // the connection broke: nothing is in flight any more
    std::size_t Size() const { return items_.size(); }
    std::uint64_t Dropped() const { return dropped_; }

private:
    struct Entry {
        Outgoing item;
        int messageId = 0;  // 0: not in flight
    };
    std::size_t limit_;
    std::deque<Entry> items_;
    std::size_t inFlight_ = 0;  // the first entries of items_ are in flight
    std::uint64_t dropped_ = 0;
};

class ModuleWorker {
public:
    // `openLock` is shared by every worker of the bridge: opens take turns, as the library's
    // port names and its open password are process-wide.
    ModuleWorker(const BridgeSettings &settings, const ModuleSettings &module,
                 std::mutex &openLock);
    ~ModuleWorker();
    ModuleWorker(const ModuleWorker &) = delete;
    ModuleWorker &operator=(const ModuleWorker &) = delete;

    bool Start(std::string &error);
    // Ends the command in progress, publishes "offline" and disconnects.
    void Stop();

private:
    void Run();
    void OnMessage(const std::string &payload);
    bool OpenModule();
    void CloseModule();
    void SetOnline(bool online);
    void Publish(const std::string &leaf, const std::string &payload);  // queued, in order
    void Flush();
    // Waits up to `ms` for a command, a cancel or the end; true when one of them came.
    bool Pause(int ms);
    bool TakeCommand(Command &command);
    void RunCommand(const Command &command);
    void Watch();
    std::string Topic(const std::string &leaf) const { return base_ + "/" + leaf; }

    // The steps of a command; each returns the library's code (0 for success).
    int WaitForFinger(const Command &command, const char *prompt);
    int WaitForLift(const Command &command);
    int Enrol(const Command &command, int &page);
    int Features(const Command &command, int buffer, const char *prompt);
    int UsedPages(std::vector<int> &pages, int &capacity);
    void PromptEvent(const Command &command, const char *prompt);

    const BridgeSettings &settings_;
    ModuleSettings module_;
    std::mutex &openLock_;
    std::string base_;
    std::unique_ptr<MqttClient> mqtt_;
    std::thread thread_;

    std::mutex mutex_;  // guards what the network thread and the module thread share below
    std::condition_variable wake_;
    std::deque<Command> commands_;
    bool stopping_ = false;
    bool cancelRequested_ = false;
    bool announce_ = true;  // the status is to be published (again) on the next flush
    OutgoingQueue queue_;
    std::atomic<DeviceHandle *> handle_{nullptr};  // KRTCancel from the network thread

    // The module thread's own.
    std::unique_ptr<Session> session_;
    std::uint32_t address_ = 0xFFFFFFFF;
    bool online_ = false;
    bool fingerDown_ = false;
    int librarySize_ = 0;
    int failures_ = 0;
};

// The whole bridge: a worker per module, and a connection of its own for Home Assistant's
// discovery records. Runs until Ctrl-C or SIGTERM; returns the exit status.
int RunBridge(const BridgeSettings &settings);

}  // namespace krt::cli::bridge
