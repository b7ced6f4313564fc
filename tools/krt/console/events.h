/* SPDX-License-Identifier: MIT */
// The console's state, kept by the server so that every tab and every reload shows the same:
// the module's status, the operation running (its stage and progress) and the result of the
// last one. Each change is one event on the page's stream, carrying the whole state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace krt::cli::console {

class EventLog {
public:
    // An operation starts: busy, with a new number; stage and progress are cleared.
    void Begin(const std::string &operation);
    void Stage(const std::string &stage);
    // Progress of the running operation; only whole-percent changes become events.
    void Progress(int done, int expected);
    // The operation ended with `result` (its HTTP answer), which the state keeps; returns the
    // operation's number.
    int End(const nlohmann::json &result);
    // The module's status (port, rate, counts, whether it answers).
    void Status(const nlohmann::json &status);

    nlohmann::json State();
    // Waits up to `wait` for a state newer than `seen`; true with its event text ("data:
    // ...") and `seen` advanced; false on time-out or when stopping.
    bool Next(std::uint64_t &seen, std::string &text, std::chrono::milliseconds wait);
    void Stop();
    bool Stopping();

private:
    void Changed(std::unique_lock<std::mutex> &lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    nlohmann::json state_ = {{"busy", false},    {"operation", nullptr}, {"id", 0},
                             {"stage", nullptr}, {"progress", nullptr},  {"result", nullptr},
                             {"status", nullptr}};
    std::uint64_t version_ = 0;
    int operationId_ = 0;
    int percent_ = -1;
    bool stopping_ = false;
};

}  // namespace krt::cli::console
