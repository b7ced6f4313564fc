// SPDX-License-Identifier: MIT
#include "events.h"

namespace krt::cli::console {

using nlohmann::json;

void EventLog::Changed(std::unique_lock<std::mutex> &lock) {
    ++version_;
    lock.unlock();
    changed_.notify_all();
}

void EventLog::Begin(const std::string &operation) {
    std::unique_lock<std::mutex> lock(mutex_);
    state_["busy"] = true;
    state_["operation"] = operation;
    state_["id"] = ++operationId_;
    state_["stage"] = nullptr;
    state_["progress"] = nullptr;
    percent_ = -1;
    Changed(lock);
}

void EventLog::Stage(const std::string &stage) {
    std::unique_lock<std::mutex> lock(mutex_);
    state_["stage"] = stage;
    Changed(lock);
}

void EventLog::Progress(int done, int expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int percent = expected > 0 ? static_cast<int>(100LL * done / expected) : 0;
    if (percent == percent_) return;
    percent_ = percent;
    state_["progress"] = {{"done", done}, {"expected", expected}};
    Changed(lock);
}

int EventLog::End(const json &result) {
    std::unique_lock<std::mutex> lock(mutex_);
    state_["busy"] = false;
    state_["stage"] = nullptr;
    state_["progress"] = nullptr;
    state_["result"] = result;
    state_["result"]["id"] = state_["id"];
    const int id = state_["id"].get<int>();
    Changed(lock);
    return id;
}

void EventLog::Status(const json &status) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_["status"] == status) return;
    state_["status"] = status;
    Changed(lock);
}

json EventLog::State() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

bool EventLog::Next(std::uint64_t &seen, std::string &text, std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return stopping_ || version_ > seen; })) return false;
    if (stopping_) return false;
    text = "data: " + state_.dump() + "\n\n";
    seen = version_;
    return true;
}

void EventLog::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool EventLog::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

}  // namespace krt::cli::console
