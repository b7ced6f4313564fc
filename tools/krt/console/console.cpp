// SPDX-License-Identifier: MIT
// ui: a small web console for one module, served to a browser on this machine. The page
// (page/, built into the program) calls a JSON API; every request carries the session's token
// in a header, only loopback is served unless --listen says otherwise, and one module
// operation runs at a time. The state lives here, so that reloads and other tabs show it.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "../commands.h"
#include "../manifest.h"
#include "../system.h"
#include "events.h"
#include "http_server.h"
#include "operations.h"
#include "page_files.h"
#include "rules.h"

namespace krt::cli {
namespace {

using console::EventLog;
using console::Failure;
using console::Module;
using nlohmann::json;

inline constexpr int kMaxPage = 65535;
// Event streams (one a browser tab, each holding a connection while open); more are refused,
// so that the module's requests and the cancel are always served.
inline constexpr int kMaxEventStreams = 8;

struct UiOptions {
    LinkOptions link;
    std::string listen = "127.0.0.1:8089";
    bool open = false;
    int timeout = 20;
    int check = 5;  // seconds of quiet after which the console asks whether the module answers
};

void Reply(http::Response &response, const json &body, int status = 200) {
    response.Json(status, body.dump());
}

// A page number from a JSON body: {"page": N}, 0..65535, and an optional {"replace": bool}.
bool PageOf(const std::string &body, int &page, bool &replace) {
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("page") ||
        !request["page"].is_number_integer())
        return false;
    const auto value = request["page"].get<long long>();
    if (value < 0 || value > kMaxPage) return false;
    if (request.contains("replace") && !request["replace"].is_boolean()) return false;
    page = static_cast<int>(value);
    replace = request.value("replace", false);
    return true;
}

class Console {
public:
    Console(const Globals &globals, UiOptions options)
        : globals_(globals),
          options_(std::move(options)),
          module_(options_.link, options_.timeout, events_) {}

    Outcome Run();

private:
    void Serve(const http::Request &request, http::Response &response);
    // Runs a module operation, refused at once when another runs or the module is gone.
    // `name` empty: a read that the state does not show (the library list, a template).
    void Exclusive(http::Response &response, const std::string &name,
                   const std::function<json()> &work);
    void Events(http::Response &response);
    void Page(http::Response &response, const std::string &name);
    // Reopens a module that went away, and asks a quiet one now and then whether it is there.
    void Watch();

    const Globals &globals_;
    UiOptions options_;
    EventLog events_;
    Module module_;
    std::string token_;
    std::mutex operation_;  // one module operation at a time; others get 409
    std::atomic<int> eventStreams_{0};
    std::atomic<long long> lastUse_{0};  // steady-clock ms when the last operation ended
};

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void Console::Exclusive(http::Response &response, const std::string &name,
                        const std::function<json()> &work) {
    // A module that went away is said first: the watcher may hold the lock to reopen it.
    if (!module_.Present())
        return Reply(response, Failure("no_module", "the module does not answer"), 503);
    std::unique_lock<std::mutex> lock(operation_, std::try_to_lock);
    if (!lock.owns_lock())
        return Reply(response, Failure("busy", "another operation is running"), 409);
    if (!module_.Present())
        return Reply(response, Failure("no_module", "the module does not answer"), 503);
    module_.ResetCancel();
    if (!name.empty()) events_.Begin(name);
    json result = work();
    module_.Publish();
    if (!name.empty()) {
        result["operation"] = name;
        result["id"] = events_.End(result);
    }
    lastUse_ = NowMs();
    Reply(response, result);
}

void Console::Events(http::Response &response) {
    if (++eventStreams_ > kMaxEventStreams) {
        --eventStreams_;
        response.Set("Retry-After", "5");
        return Reply(response, Failure("too_many_streams", "too many event streams are open"), 503);
    }
    response.Set("Content-Type", "text/event-stream");
    response.Set("Cache-Control", "no-store");
    auto seen = std::make_shared<std::uint64_t>(0);
    auto first = std::make_shared<bool>(true);
    response.stream = [this, seen, first](std::string &chunk) {
        if (*first) {
            // The whole state at once, so that a new tab shows what is going on.
            *first = false;
            std::string ignored;
            events_.Next(*seen, ignored, std::chrono::milliseconds(0));
            chunk = "data: " + events_.State().dump() + "\n\n";
            return true;
        }
        if (!events_.Next(*seen, chunk, std::chrono::milliseconds(1000))) {
            if (events_.Stopping()) return false;
            chunk = ": keep-alive\n\n";
        }
        return true;
    };
    response.finished = [this] { --eventStreams_; };
}

void Console::Page(http::Response &response, const std::string &name) {
    const console::PageFile *file = console::FindPageFile(name);
    std::string body(reinterpret_cast<const char *>(file->data), file->size);
    if (name == "index.html") {
        const std::string marker = "{{TOKEN}}";
        body.replace(body.find(marker), marker.size(), token_);
    }
    response.body = std::move(body);
    response.Set("Content-Type", file->type);
    response.Set("Cache-Control", "no-store");
    response.Set("X-Content-Type-Options", "nosniff");
    response.Set("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' blob:; style-src 'self'; script-src "
                 "'self'; frame-ancestors 'none'");
}

void Console::Serve(const http::Request &req, http::Response &res) {
    const std::string &path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    if (path == "/" || path == "/console.css" || path == "/console.js") {
        if (!get) return Reply(res, Failure("method_not_allowed", "use GET"), 405);
        return Page(res, path == "/" ? "index.html" : path.substr(1));
    }
    if (get) {
        if (path == "/api/state") return Reply(res, events_.State());
        if (path == "/api/status") {
            json state = events_.State();
            json status = state["status"];
            status["busy"] = state["busy"];
            return Reply(res, status);
        }
        if (path == "/api/events") return Events(res);
        if (path == "/api/library") return Exclusive(res, "", [this] { return module_.Library(); });
        if (path == "/api/backup") {
            std::vector<unsigned char> archive;
            bool made = false;
            Exclusive(res, "backup", [&] {
                json error;
                made = module_.Backup(archive, error);
                return made ? json{{"ok", true}, {"bytes", archive.size()}} : error;
            });
            if (made) {
                res.Set("Content-Type", "application/x-tar");
                res.Set("Content-Disposition", "attachment; filename=\"krt-backup.tar\"");
                res.body.assign(archive.begin(), archive.end());
            }
            return;
        }
        const std::string image = "/api/image/";
        if (path.rfind(image, 0) == 0) {
            const std::string name = path.substr(image.size());
            std::string png;
            const std::size_t dot = name.find(".png");
            const std::string id = name.substr(0, dot);
            if (dot == std::string::npos || dot + 4 != name.size() || id.empty() || id.size() > 9 ||
                id.find_first_not_of("0123456789") != std::string::npos ||
                !module_.Image(std::stoi(id), png))
                return Reply(res, Failure("not_found", "no such image"), 404);
            res.Set("Content-Type", "image/png");
            res.Set("Cache-Control", "no-store");
            res.body = std::move(png);
            return;
        }
        const std::string tpl = "/api/template/";
        if (path.rfind(tpl, 0) == 0) {
            const std::string digits = path.substr(tpl.size());
            if (digits.empty() || digits.size() > 5 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                return Reply(res, Failure("not_found", "no such page"), 404);
            const int page = std::stoi(digits);
            if (page > kMaxPage)
                return Reply(res, Failure("page_beyond_library", "page beyond the library", 11),
                             404);
            std::vector<unsigned char> data;
            bool made = false;
            Exclusive(res, "", [&] {
                json error;
                made = module_.Template(page, data, error);
                return made ? json{{"ok", true}, {"page", page}} : error;
            });
            if (made) {
                res.Set("Content-Type", "application/octet-stream");
                res.Set("Content-Disposition",
                        "attachment; filename=\"" + PageFileName(page) + "\"");
                res.body.assign(data.begin(), data.end());
            } else if (res.status == 200) {
                res.status = 404;
            }
            return;
        }
    }
    static const char *const kPosts[] = {"/api/capture", "/api/identify", "/api/enroll",
                                         "/api/verify",  "/api/delete",   "/api/settings",
                                         "/api/restore", "/api/cancel"};
    const bool known = std::find(std::begin(kPosts), std::end(kPosts), path) != std::end(kPosts);
    if (!known) return Reply(res, Failure("not_found", "no such resource"), 404);
    // State-changing requests: POST only.
    if (req.method != "POST") {
        res.Set("Allow", "POST");
        return Reply(res, Failure("method_not_allowed", "use POST"), 405);
    }
    const auto bad = [&res](const std::string &why) {
        Reply(res, Failure("bad_request", why), 400);
    };
    if (path == "/api/cancel") {
        module_.Cancel();
        return Reply(res, {{"ok", true}});
    }
    if (path == "/api/capture")
        return Exclusive(res, "capture", [this] { return module_.Capture(); });
    if (path == "/api/identify")
        return Exclusive(res, "identify", [this] { return module_.Identify(); });
    if (path == "/api/enroll" || path == "/api/verify" || path == "/api/delete") {
        int page = 0;
        bool replace = false;
        if (!PageOf(req.body, page, replace)) return bad("expected {\"page\": 0..65535}");
        const std::string what = path.substr(5);
        return Exclusive(res, what, [&] {
            return what == "enroll"   ? module_.Enroll(page, replace)
                   : what == "verify" ? module_.Verify(page)
                                      : module_.Delete(page);
        });
    }
    if (path == "/api/settings") {
        const json request = json::parse(req.body, nullptr, false);
        const auto within = [&](const char *key, int low, int high) {
            return !request.contains(key) ||
                   (request[key].is_number_integer() && request[key].get<long long>() >= low &&
                    request[key].get<long long>() <= high);
        };
        if (request.is_discarded() || !request.is_object() || !within("security", 1, 5) ||
            !within("packetSize", 0, 3) || !within("baud", 1, 12))
            return bad("expected {\"security\": 1..5, \"packetSize\": 0..3, \"baud\": 1..12}");
        // A new rate changes how the module answers from now on: only when the user said so.
        if (request.contains("baud") && !request.value("confirmBaud", false)) {
            const json state = events_.State();
            if (state["status"]["settings"]["baud"] != request["baud"])
                return Reply(res,
                             Failure("confirm_baud",
                                     "a new baud rate needs \"confirmBaud\": true: the module "
                                     "answers only at the new rate from then on"),
                             409);
        }
        return Exclusive(res, "settings", [&] { return module_.Settings(request); });
    }
    // /api/restore
    const bool replace = req.Param("replace") == "1" || req.Param("force") == "1";
    return Exclusive(res, "restore", [&] { return module_.Restore(req.body, replace); });
}

void Console::Watch() {
    long long lastTry = 0;
    while (!sys::Interrupted() && !events_.Stopping()) {
        sys::SleepMs(50);
        const long long now = NowMs();
        if (now - lastTry < 1000) continue;
        const bool present = module_.Present();
        if (present && (options_.check == 0 || now - lastUse_ < options_.check * 1000LL)) continue;
        std::unique_lock<std::mutex> lock(operation_, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        lastTry = now;
        if (present) {
            module_.StillThere();
            lastUse_ = NowMs();
        } else {
            module_.Reopen();
        }
    }
}

Outcome Console::Run() {
    Outcome out;
    out.json.Add("command", "ui");
    std::string host;
    int port = 0;
    if (!console::ParseListen(options_.listen, host, port)) {
        out.status = kExitUsage;
        out.message = L("--listen takes an IPv4 ADDRESS:PORT, such as 127.0.0.1:8089",
                        "--listen 需要 IPv4 地址:端口，例如 127.0.0.1:8089");
        return out;
    }
    if (!console::IsLoopback(host))
        Warn(
            L("warning: the console is reachable from other machines; anyone with the URL "
              "can use the module",
              "警告：其他机器也能访问此控制台；任何拿到网址的人都能使用模块"));

    if (!module_.Open(out)) return out;

    token_ = console::NewToken();
    http::Server server;
    std::string error;
    if (!server.Listen(host, port, port, error)) {
        out.status = kExitUsage;
        out.message =
            Sub(L("cannot listen on {0}: {1}", "无法监听 {0}：{1}"), {options_.listen, error});
        return out;
    }
    const console::Gate gate(token_, host, port, Module::MaxUpload());
    const std::string url = "http://" + host + ":" + std::to_string(port) + "/?token=" + token_;
    sys::Write(stdout, url + "\n");
    std::fflush(stdout);
    Tell(globals_, L("Open the URL above in a browser on this machine; Ctrl-C stops the console.",
                     "请在本机浏览器中打开上面的网址；按 Ctrl-C 停止控制台。"));
    if (options_.open) sys::RunProgram("xdg-open", {url});

    lastUse_ = NowMs();
    // Ctrl-C ends the server and any wait of the module.
    std::thread watcher([&] {
        Watch();
        module_.Cancel();
        events_.Stop();
        server.Stop();
    });
    http::Handlers handlers;
    handlers.maxBody = Module::MaxUpload();
    handlers.admit = [&gate](const http::Request &request, http::Response &response) {
        return gate.Admit(request, response);
    };
    handlers.serve = [this](const http::Request &request, http::Response &response) {
        Serve(request, response);
    };
    server.Run(std::move(handlers));
    watcher.join();
    out.status = sys::Interrupted() ? kExitInterrupted : kExitOk;
    out.message = L("console stopped", "控制台已停止");
    return out;
}

}  // namespace

void AddUi(CLI::App &app, const Globals &globals, Action &action) {
    auto options = std::make_shared<UiOptions>();
    CLI::App *sub =
        app.add_subcommand("ui", "serve a web console for the module to a browser on this machine");
    options->link.AddTo(*sub);
    sub->add_option("--listen", options->listen,
                    "ADDRESS:PORT to serve on; loopback unless another address is given")
        ->capture_default_str();
    sub->add_flag("--open", options->open, "open the console in the default browser");
    sub->add_option("--timeout", options->timeout, "seconds to wait for a finger")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
    sub->add_option("--check", options->check,
                    "seconds of quiet after which the console asks whether the module still "
                    "answers (0: only when an operation fails)")
        ->check(CLI::Range(0, 3600))
        ->capture_default_str();
    sub->callback([&globals, &action, options] {
        action = [&globals, options] { return Console(globals, *options).Run(); };
    });
}

}  // namespace krt::cli
