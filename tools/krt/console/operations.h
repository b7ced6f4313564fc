/* SPDX-License-Identifier: MIT */
// The console's operations on the module: each runs alone (the caller holds the operation
// lock), reports its stages and progress to the event log, and answers in the console's JSON
// style: {"ok": true, ...} or {"ok": false, "error": {"code", "message", "result", "text"}}.
// A failure of the line marks the module gone until it opens again.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../session.h"
#include "events.h"

namespace krt::cli::console {

using nlohmann::json;

// A failure answer: the stable code, the message, and the library's result with its text.
json Failure(const std::string &code, const std::string &message, int result = 0);
// The stable code of a library or module result.
std::string CodeOf(int result);

class Module {
public:
    Module(LinkOptions link, int timeoutSeconds, EventLog &events)
        : link_(std::move(link)), timeout_(timeoutSeconds), events_(events) {}

    // Opens the module and reads its library; false with the failure in `out`.
    bool Open(Outcome &out);
    // Opens it again after it went away; true when it answers.
    bool Reopen();
    bool Present() const { return present_; }
    // Asks the module for its template count: whether it still answers.
    bool StillThere();
    void Cancel();
    void ResetCancel() { cancelled_ = false; }
    DeviceHandle *handle() const { return session_.handle(); }

    json Capture();
    json Enroll(int page, bool replace);
    json Identify();
    json Verify(int page);
    json Delete(int page);
    json Library();
    json Settings(const json &request);
    bool Template(int page, std::vector<unsigned char> &data, json &error);
    bool Backup(std::vector<unsigned char> &archive, json &error);
    json Restore(const std::string &body, bool replace);

    // The status shown in the page's header, also given to the event log.
    json Status();
    void Publish() { events_.Status(Status()); }
    // The latest capture as PNG, if `id` names it.
    bool Image(int id, std::string &png);

    static std::size_t MaxUpload();

private:
    int WaitForFinger(const std::string &stage);
    int WaitForLift();
    bool RefreshLibrary(json &error);
    // The failure of a module call: marks the module gone when the line failed.
    json Failed(int result, const std::string &message);
    bool Cancelled() const { return cancelled_.load(); }
    bool Used(int page) const;
    static void KRT_API OnProgress(DeviceHandle *, int done, int expected, void *context);

    LinkOptions link_;
    int timeout_;
    EventLog &events_;
    Session session_;
    std::atomic<bool> present_{false};
    std::atomic<bool> cancelled_{false};

    std::vector<int> used_;
    int capacity_ = 0;
    int librarySize_ = 0;  // pages the module's library holds; 0 until found
    int security_ = 0;     // the security level the console set; 0: not known
    int templateLength_ = 0;

    std::mutex imageMutex_;
    std::string png_;
    int imageId_ = 0;
};

}  // namespace krt::cli::console
