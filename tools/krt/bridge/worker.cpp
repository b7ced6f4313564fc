// SPDX-License-Identifier: MIT
#include "worker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "session/templates.h"
#include "session/text.h"
#include "system/image_file.h"
#include "system/system.h"

namespace krt::cli::bridge {
namespace {

using nlohmann::json;

// Connects one fingerprint module to an MQTT broker. Run, on the module thread, sends what is
// queued, opens the module if it is closed, and then either runs a command or calls Watch. The
// client's callbacks change shared state under mutex_ and leave the sending to the module thread.
// Apart from the status, everything goes out through OutgoingQueue, where an entry stays until the
// broker acknowledges it or a full queue drops it. The command steps need the handle_, address_
// and librarySize_ that OpenModule sets, so Run reaches them only while handle_ is set.
constexpr int kNoFinger = 2;
// The wait after failed opens doubles: 1000, 2000, 4000, 8000, 16000, then 30000 ms, because 32000
// is cut to kLastBackoffMs.
constexpr int kFirstBackoffMs = 1000;
constexpr int kLastBackoffMs = 30000;
// Commands waiting behind the one in progress; more are refused as "busy".
constexpr std::size_t kMaxWaitingCommands = 32;
// Link failures in a row after which the module counts as gone (one may be a noisy line).
constexpr int kFailuresUntilOffline = 2;

bool PoorImage(int code) {
    // Features tries again on these codes, and Watch reports them as an unknown finger with the
    // code attached.
    return (code >= 3 && code <= 7) || code == 21;
}

json IdOf(const Command &command) {
    if (command.id.empty()) return nullptr;
    // The id is kept as JSON text, so parsing it gives back the sender's own type, 7 as a number
    // and "7" as a string. With false, bad text yields a discarded value instead of an exception.
    return json::parse(command.id, nullptr, false);
}

// {"id":..,"command":..,"ok":true} for success; for a failure "ok":false and an "error" with
// its stable code, the message, and the library's result and text (the style of `krt --json`
// and of the web console).
json ResultOf(const Command &command, int code) {
    json result = {{"id", IdOf(command)}, {"command", command.name}, {"ok", code == 0}};
    if (code != 0)
        result["error"] = {{"code", ErrorCode(code)},
                           {"message", ResultText(code)},
                           {"result", code},
                           {"text", ResultText(code)}};
    return result;
}

// For answers that the bridge decides itself: unlike ResultOf, the error carries no `result` or
// `text`. An empty command name becomes null.
json Refusal(const Command &command, const std::string &errorCode, const std::string &message) {
    json result = {{"id", IdOf(command)},
                   {"command", command.name.empty() ? json(nullptr) : json(command.name)},
                   {"ok", false},
                   {"error", {{"code", errorCode}, {"message", message}}}};
    return result;
}

// A grey image as PNG bytes, through a file of a private scratch directory.
bool EncodePng(const std::vector<unsigned char> &pixels, int width, int height, std::string &png,
               std::string &error) {
    std::string dir;
    if (!sys::MakeTemporaryDirectory(std::filesystem::temp_directory_path().string(), "krt-bridge-",
                                     dir, error))
        return false;
    const std::string path = dir + "/capture.png";
    std::vector<unsigned char> bytes;
    // The && skips the read after a failed write, so `error` keeps the reason of the first step
    // that failed.
    const bool ok = WriteGreyPng(path, pixels.data(), width, height, error) &&
                    sys::ReadWholeFile(path, bytes, error);
    sys::RemoveTree(dir);
    png.assign(bytes.begin(), bytes.end());
    return ok;
}

}  // namespace

void OutgoingQueue::Push(Outgoing item) {
    if (items_.size() >= limit_) {
        // The oldest entry may be in flight, so the count shrinks with it and Next() still gives
        // the same entry. With a limit of 3 and two in flight, entry 0 goes, inFlight_ becomes 1,
        // and the unsent entry moves from index 2 to index 1.
        if (inFlight_ > 0) --inFlight_;
        items_.pop_front();
        ++dropped_;
    }
    items_.push_back({std::move(item), 0});
}

const Outgoing *OutgoingQueue::Next() const {
    return inFlight_ < items_.size() ? &items_[inFlight_].item : nullptr;
}

// Needs a non-null Next() just before it and no Push in between, or the id would land on the wrong
// entry or past the end. Flush holds mutex_ across both calls for this.
void OutgoingQueue::Sent(int messageId) {
    items_[inFlight_++].messageId = messageId;
}

// Searches by id, so acknowledgements may come in any order. An id that is not found, for example
// because Push dropped its entry, changes nothing.
void OutgoingQueue::Acknowledged(int messageId) {
    for (std::size_t i = 0; i < inFlight_; ++i)
        if (items_[i].messageId == messageId) {
            items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
            --inFlight_;
            return;
        }
}

// Entries keep their places and lose only their ids. With three in flight and two unsent, all five
// go out in the old order, and one that had arrived without its acknowledgement arrives twice.
void OutgoingQueue::Resend() {
    for (std::size_t i = 0; i < inFlight_; ++i) items_[i].messageId = 0;
    inFlight_ = 0;
}

// `settings` and `openLock` are held by reference and must outlive the worker, while `module` is
// copied. With prefix krt and module front, commands arrive on krt/front/command.
ModuleWorker::ModuleWorker(const BridgeSettings &settings, const ModuleSettings &module,
                           std::mutex &openLock)
    : settings_(settings),
      module_(module),
      openLock_(openLock),
      base_(settings.prefix + "/" + module.name),
      queue_(settings.queueLimit) {}

ModuleWorker::~ModuleWorker() {
    Stop();
}

bool ModuleWorker::Start(std::string &error) {
    // A broker closes the older of two connections that share a client id, so the id takes in both
    // bridge and module, as in krt-gate-host-front.
    const std::string id = "krt-" + settings_.id + "-" + module_.name;
    mqtt_ = std::make_unique<MqttClient>(settings_.broker, id);
    // The will is part of the connect packet and callbacks may run as soon as the client starts,
    // so all of this is set before mqtt_->Start.
    mqtt_->SetWill(Topic("status"), "offline");
    mqtt_->Subscribe(Topic("command"));
    mqtt_->OnMessage(
        [this](const std::string &, const std::string &payload) { OnMessage(payload); });
    mqtt_->OnConnection([this](bool connected) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (connected) announce_ = true;
        if (!connected) queue_.Resend();
        wake_.notify_all();
    });
    mqtt_->OnPublished([this](int messageId) {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.Acknowledged(messageId);
    });
    if (!mqtt_->Start(error)) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
}

void ModuleWorker::Stop() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Holds once an earlier call has joined the thread, so the destructor after an explicit
        // Stop does not publish "offline" a second time.
        if (stopping_ && !thread_.joinable()) return;
        stopping_ = true;
        cancelRequested_ = true;
        wake_.notify_all();
    }
    if (DeviceHandle *h = handle_.load()) KRTCancel(h);
    if (thread_.joinable()) thread_.join();
    // Comes after the join, so the module thread cannot publish another status behind this one.
    // "offline" is sent by hand because a broker discards the will on an orderly disconnect.
    if (mqtt_) {
        mqtt_->Publish(Topic("status"), "offline", true);
        mqtt_->Stop();
    }
}

// On the network thread: a command is read in full here, so that nothing malformed ever
// reaches the module; a cancel acts at once.
void ModuleWorker::OnMessage(const std::string &payload) {
    Command command;
    std::string errorCode, message;
    const bool ok = ParseCommand(payload, command, errorCode, message);
    // The payload is parsed before the lock is taken, so a long one does not hold up the module
    // thread.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!ok) {
        queue_.Push({Topic("result"), Refusal(command, errorCode, message).dump()});
    } else if (command.verb == Verb::kCancel) {
        const bool running = !commands_.empty() || handle_.load() != nullptr;
        // A cancel is not put into commands_, where it would be reached only after the command it
        // is meant to stop.
        cancelRequested_ = true;
        if (DeviceHandle *h = handle_.load()) KRTCancel(h);
        json result = ResultOf(command, 0);
        result["cancelled"] = running;
        queue_.Push({Topic("result"), result.dump()});
    } else if (commands_.size() >= kMaxWaitingCommands) {
        queue_.Push(
            {Topic("result"), Refusal(command, "busy", "too many commands are waiting").dump()});
    } else {
        commands_.push_back(std::move(command));
    }
    wake_.notify_all();
}

// The lock is released before Flush, which takes the same non-recursive mutex and would otherwise
// deadlock.
void ModuleWorker::Publish(const std::string &leaf, const std::string &payload) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        queue_.Push({Topic(leaf), payload});
    }
    Flush();
}

void ModuleWorker::Flush() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!mqtt_->Connected()) return;
    // announce_ is cleared only when the client took the message, so a failure is tried again at
    // the next flush. The status stays out of the queue, where it could be dropped or go out after
    // online_ had changed.
    if (announce_ && mqtt_->Publish(Topic("status"), online_ ? "online" : "offline", true))
        announce_ = false;
    // Under the lock, so that an acknowledgement cannot come before its entry is marked sent.
    int messageId = 0;
    while (const Outgoing *next = queue_.Next()) {
        // A refused entry is not marked sent, so Next() gives it again at the next flush and later
        // entries do not overtake it.
        if (!mqtt_->Publish(next->topic, next->payload, false, &messageId)) break;
        queue_.Sent(messageId);
    }
}

void ModuleWorker::SetOnline(bool online) {
    // Run passes false after each failed open, and this check keeps those calls from repeating the
    // status.
    if (online == online_) return;
    online_ = online;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        announce_ = true;
    }
    Flush();
}

bool ModuleWorker::Pause(int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A pending status or unsent entries also end the wait, so that Run gets back to Flush early;
    // for those alone the result is false.
    const bool woken = wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] {
        return stopping_ || cancelRequested_ || !commands_.empty() || announce_ ||
               (queue_.Next() != nullptr && mqtt_->Connected());
    });
    return woken && (stopping_ || cancelRequested_ || !commands_.empty());
}

bool ModuleWorker::TakeCommand(Command &command) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (commands_.empty()) return false;
    command = std::move(commands_.front());
    commands_.pop_front();
    cancelRequested_ = false;  // a cancel before this command began was for another one
    return true;
}

bool ModuleWorker::OpenModule() {
    Outcome outcome;
    // Held locally until the queries below succeed. An early return destroys it, so session_ and
    // handle_ are not set for a module that opened but did not answer.
    auto session = std::make_unique<Session>();
    bool opened;
    {
        // The port name of the slot and the open password are the library's process-wide
        // settings: one open at a time.
        const std::lock_guard<std::mutex> lock(openLock_);
        opened = session->Open(module_.link, outcome);
    }
    if (!opened) return false;
    std::vector<int> used;
    int capacity = 0;
    if (!session->UsedPages(used, capacity, outcome) || !session->LibrarySize(capacity, outcome))
        return false;
    librarySize_ = capacity;
    address_ = session->address();
    session_ = std::move(session);
    // A non-null handle_ tells Run that the module is open and lets OnMessage and Stop call
    // KRTCancel on it.
    handle_ = session_->handle();
    failures_ = 0;
    // A finger already on the sensor therefore counts as new after an open and is identified.
    fingerDown_ = false;
    return true;
}

void ModuleWorker::CloseModule() {
    // A null handle_ is what makes Run open the module again on its next turn.
    handle_ = nullptr;
    session_.reset();
    SetOnline(false);
}

void ModuleWorker::Run() {
    int backoff = kFirstBackoffMs;
    for (;;) {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) break;
        }
        // Sends what OnMessage has pushed, such as a refusal or the answer to a cancel, since the
        // network thread does not flush.
        Flush();
        if (handle_.load() == nullptr) {
            if (!OpenModule()) {
                SetOnline(false);
                Command command;
                // Each waiting command is answered now instead of sitting in the list until some
                // later open succeeds.
                while (TakeCommand(command))
                    Publish("result",
                            Refusal(command, "no_module", "the module does not answer").dump());
                // A new command ends this wait early and so brings on another attempt to open; the
                // backoff doubles in that case too.
                Pause(backoff);
                backoff = std::min(backoff * 2, kLastBackoffMs);
                continue;
            }
            backoff = kFirstBackoffMs;
            SetOnline(true);
        }
        Command command;
        if (TakeCommand(command)) {
            RunCommand(command);
            continue;
        }
        Watch();
    }
    handle_ = nullptr;
    session_.reset();
}

// One look for a finger; a finger newly on the sensor is identified, and the next one is
// looked for only after it has left.
void ModuleWorker::Watch() {
    const int r = KRTGetImage(handle_, address_);
    if (r == KRT_OK) {
        failures_ = 0;
        if (!fingerDown_) {
            // Set before the identification, so that a finger whose search fails is tried once and
            // not again at every poll until it is lifted.
            fingerDown_ = true;
            json event;
            int page = -1, score = 0;
            int code = KRTGenChar(handle_, address_, 1);
            if (code == KRT_OK)
                code = KRTSearch(handle_, address_, 1, 0, librarySize_, &page, &score);
            // Code 9 gives a plain "unknown" and a poor image adds its code. Other failures leave
            // `event` null, and nothing is published.
            if (code == KRT_OK) {
                event = {{"event", "identified"}, {"page", page}, {"score", score}};
            } else if (code == 9 || PoorImage(code)) {
                event = {{"event", "unknown"}};
                if (code != 9) event["code"] = code;
            }
            if (!event.is_null()) {
                event["time"] = sys::UtcTimestamp();
                {
                    const std::lock_guard<std::mutex> lock(mutex_);
                    // A running total since the worker was built, not the number lost since the
                    // last event.
                    if (queue_.Dropped() > 0) event["dropped"] = queue_.Dropped();
                }
                Publish("event", event.dump());
                if (code == KRT_OK) Publish("recognised", "ON");
            }
        }
    } else if (r == kNoFinger) {
        failures_ = 0;
        if (fingerDown_) {
            fingerDown_ = false;
            // Sent whenever a finger leaves, also after one that was not recognised or was placed
            // for a command.
            Publish("recognised", "OFF");
        }
    } else if (r < 0 && r != KRT_ERR_CANCELLED) {
        // A send failure closes the module at once, while other negative codes must reach two
        // without a KRT_OK or kNoFinger between them. The return skips Pause, so Run tries to open
        // again without delay.
        if (r == KRT_ERR_SEND || ++failures_ >= kFailuresUntilOffline) {
            CloseModule();
            return;
        }
    }
    Pause(settings_.pollMs);
}

void ModuleWorker::PromptEvent(const Command &command, const char *prompt) {
    static const struct {
        const char *prompt;
        const char *english;
        const char *chinese;
    } kTexts[] = {
        {"place", "Place your finger on the sensor.", "请将手指放在传感器上。"},
        {"lift", "Lift your finger.", "请抬起手指。"},
        {"place-again", "Place the same finger again.", "请再次放上同一手指。"},
    };
    std::string text;
    for (const auto &t : kTexts)
        if (std::string(t.prompt) == prompt) text = L(t.english, t.chinese);
    // `prompt` is the same in each language, for programs to test, while `text` follows L() and is
    // meant for people.
    json event = {{"event", "prompt"},   {"command", command.name},
                  {"id", IdOf(command)}, {"prompt", prompt},
                  {"text", text},        {"time", sys::UtcTimestamp()}};
    Publish("event", event.dump());
}

int ModuleWorker::WaitForFinger(const Command &command, const char *prompt) {
    PromptEvent(command, prompt);
    const std::uint64_t start = sys::NowMs();
    for (;;) {
        const int r = KRTGetImage(handle_, address_);
        if (r != kNoFinger) return r;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (cancelRequested_ || stopping_) return KRT_ERR_CANCELLED;
        }
        // A timeout comes back as kNoFinger, which ResultOf then reports as a failure with code 2.
        if (sys::NowMs() - start >= static_cast<std::uint64_t>(command.timeoutMs)) return kNoFinger;
        std::unique_lock<std::mutex> lock(mutex_);
        // A cancel or a stop ends this wait before pollMs is over. New commands are left out of
        // the condition, as they have to wait for this one to finish.
        wake_.wait_for(lock, std::chrono::milliseconds(settings_.pollMs),
                       [this] { return cancelRequested_ || stopping_; });
    }
}

int ModuleWorker::WaitForLift(const Command &command) {
    PromptEvent(command, "lift");
    const std::uint64_t start = sys::NowMs();
    for (;;) {
        const int r = KRTGetImage(handle_, address_);
        // The reverse of WaitForFinger: here kNoFinger is the goal, and it becomes KRT_OK so that
        // Enrol can go on.
        if (r == kNoFinger) return KRT_OK;
        if (r < 0) return r;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (cancelRequested_ || stopping_) return KRT_ERR_CANCELLED;
        }
        if (sys::NowMs() - start >= static_cast<std::uint64_t>(command.timeoutMs)) return r;
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::milliseconds(settings_.pollMs),
                       [this] { return cancelRequested_ || stopping_; });
    }
}

// A finger's features in `buffer`; a poor image is captured again while time is left.
int ModuleWorker::Features(const Command &command, int buffer, const char *prompt) {
    // This clock only decides whether another try may start, as WaitForFinger keeps its own. With
    // a timeout of 20000 ms, a poor image after 15 s starts another wait of up to 20 s.
    const std::uint64_t start = sys::NowMs();
    for (;;) {
        int r = WaitForFinger(command, prompt);
        if (r == KRT_OK) r = KRTGenChar(handle_, address_, buffer);
        if (!PoorImage(r) || sys::NowMs() - start >= static_cast<std::uint64_t>(command.timeoutMs))
            return r;
    }
}

int ModuleWorker::UsedPages(std::vector<int> &pages, int &capacity) {
    Outcome outcome;
    int code = KRT_OK;
    session_->UsedPages(pages, capacity, outcome, &code);
    return code;
}

int ModuleWorker::Enrol(const Command &command, int &page) {
    std::vector<int> used;
    int capacity = 0;
    if (const int r = UsedPages(used, capacity); r != KRT_OK) return r;
    page = command.page;
    // A negative page asks for the first free one: with pages 0, 1 and 3 in use, the loop stops at
    // 2.
    if (page < 0) {
        for (int p = 0; p < librarySize_ && page < 0; ++p)
            if (!HasPage(used, p)) page = p;
        if (page < 0) return 31;  // the library is full
    }
    // Checked before any prompt, so that a page outside the library does not cost the user two
    // placements.
    if (page >= librarySize_) return 11;
    // RunCommand must test for -100 before it calls ResultOf, which would treat it as a code of
    // the library.
    if (HasPage(used, page) && !command.force) return -100;  // occupied: refused below
    // Each step runs only after KRT_OK from the one before, so the first failure is what the
    // caller gets, and KRTStoreChar is not reached after one.
    int r = Features(command, 1, "place");
    if (r == KRT_OK) r = WaitForLift(command);
    if (r == KRT_OK) r = Features(command, 2, "place-again");
    if (r == KRT_OK) r = KRTRegModule(handle_, address_);
    if (r == KRT_OK) r = KRTStoreChar(handle_, address_, 1, page);
    return r;
}

void ModuleWorker::RunCommand(const Command &command) {
    json result;
    switch (command.verb) {
        case Verb::kEnrol: {
            int page = -1;
            const int r = Enrol(command, page);
            if (r == -100) {
                result = Refusal(command, "page_occupied",
                                 "page " + std::to_string(page) +
                                     " holds a template (\"force\": true replaces it)");
            } else if (r == 31) {
                result = Refusal(command, "library_full", "no page of the library is free");
            } else {
                result = ResultOf(command, r);
            }
            result["page"] = page;
            fingerDown_ = r == KRT_OK;  // the second placement is still on the sensor
            break;
        }
        case Verb::kDelete:
            result = ResultOf(command, KRTDelChar(handle_, address_, command.page, 1));
            result["page"] = command.page;
            break;
        case Verb::kIdentify: {
            int page = -1, score = 0;
            int r = Features(command, 1, "place");
            if (r == KRT_OK) r = KRTSearch(handle_, address_, 1, 0, librarySize_, &page, &score);
            result = ResultOf(command, r);
            if (r == KRT_OK) {
                result["page"] = page;
                result["score"] = score;
            }
            fingerDown_ = r == KRT_OK || r == 9;  // the watch does not report this finger again
            break;
        }
        case Verb::kVerify: {
            int score = 0;
            // The stored template is loaded into buffer 2 first, so a page that cannot be loaded
            // fails before the user is asked for a finger. The live finger then goes into buffer
            // 1.
            int r = KRTLoadChar(handle_, address_, 2, command.page);
            if (r == KRT_OK) r = Features(command, 1, "place");
            if (r == KRT_OK) r = KRTMatch(handle_, address_, &score);
            result = ResultOf(command, r);
            result["page"] = command.page;
            if (r == KRT_OK) result["score"] = score;
            fingerDown_ = r == KRT_OK || r == 8;
            break;
        }
        case Verb::kCapture: {
            int width = 0, height = 0;
            KRTGetIMGLen(&width, &height);
            std::vector<unsigned char> pixels(static_cast<std::size_t>(width) *
                                              static_cast<std::size_t>(height));
            int size = 0;
            int r = WaitForFinger(command, "place");
            if (r == KRT_OK) r = KRTUpImage(handle_, address_, pixels.data(), &size);
            result = ResultOf(command, r);
            if (r == KRT_OK) {
                std::string png, error;
                if (EncodePng(pixels, width, height, png, error)) {
                    // Queued ahead of the result, so the picture goes out before the message that
                    // names its topic.
                    Publish("image", png);
                    result["width"] = width;
                    result["height"] = height;
                    result["png_bytes"] = png.size();
                    result["image_topic"] = Topic("image");
                } else {
                    // Replaces the successful result, since the capture worked but there is no
                    // picture to deliver.
                    result = Refusal(command, "image", error);
                }
            }
            fingerDown_ = r == KRT_OK;
            break;
        }
        case Verb::kInfo: {
            int count = 0;
            const int r = KRTTemplateNum(handle_, address_, &count);
            std::vector<int> used;
            int capacity = 0;
            result = ResultOf(command, r == KRT_OK ? UsedPages(used, capacity) : r);
            if (r == KRT_OK) {
                result["templates"] = count;
                result["capacity"] = librarySize_;
                result["pages"] = used;
                result["port"] = module_.link.port;
                // The rate is treated as a multiple of 9600 and 0 counts as 6, so both 0 and 6 are
                // reported as 57600.
                result["baud"] = (module_.link.baud == 0 ? 6 : module_.link.baud) * 9600;
            }
            break;
        }
        case Verb::kTemplateGet: {
            int templateLength = 0;
            KRTGetCharLen(&templateLength);
            std::vector<unsigned char> data(static_cast<std::size_t>(std::max(templateLength, 0)));
            int length = 0;
            int r = KRTLoadChar(handle_, address_, 1, command.page);
            if (r == KRT_OK) r = KRTUpChar(handle_, address_, 1, data.data(), &length);
            result = ResultOf(command, r);
            result["page"] = command.page;
            if (r == KRT_OK) {
                // Cut to the length that was read, so that the unused end of the buffer is not
                // encoded with the template.
                data.resize(static_cast<std::size_t>(std::max(0, length)));
                result["template"] = EncodeBase64(data.data(), data.size());
            }
            break;
        }
        case Verb::kTemplatePut: {
            std::vector<int> used;
            int capacity = 0;
            int r = UsedPages(used, capacity);
            // If the list of pages could not be read, this test is skipped and the else branch
            // reports that code without writing to the module.
            if (r == KRT_OK && HasPage(used, command.page) && !command.force) {
                result = Refusal(command, "page_occupied",
                                 "page " + std::to_string(command.page) +
                                     " holds a template (\"force\": true replaces it)");
            } else {
                if (r == KRT_OK)
                    r = KRTDownChar(handle_, address_, 1, command.templ.data(),
                                    static_cast<int>(command.templ.size()));
                if (r == KRT_OK) r = KRTStoreChar(handle_, address_, 1, command.page);
                result = ResultOf(command, r);
            }
            result["page"] = command.page;
            break;
        }
        case Verb::kCancel:
            return;  // answered on arrival
    }
    Publish("result", result.dump());
}

}  // namespace krt::cli::bridge
