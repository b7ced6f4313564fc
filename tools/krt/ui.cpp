// SPDX-License-Identifier: MIT
// ui: a small web console for one module, served to a browser on this machine. The page (in
// ui_page.h) calls a JSON API; every request carries a random token, only loopback is served
// unless --listen says otherwise, and one module operation runs at a time.
#include <httplib.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "commands.h"
#include "image_file.h"
#include "manifest.h"
#include "system.h"
#include "tar.h"
#include "ui_page.h"

namespace krt::cli {
namespace {

using nlohmann::json;

// Serves a web console that drives one module over an open Session. Run opens the session, binds
// the port and starts the server; each request first passes Authorised, then a handler from
// Routes. Module operations go through the `exclusive` wrapper, which holds operation_ and refuses
// a second one, while status, events and cancel stay outside it. Operations report through
// EventLog, which the event streams read on other threads. Cancelling takes both the cancelled_
// flag, for the waits here, and KRTCancel, for a call inside the library.
inline constexpr int kNoFinger = 2;
// Given by Verify and Delete when used_ does not list the page, without asking the module.
inline constexpr int kEmptyPage = 12;
// The pause between two tries for an image, slept in steps of 10 ms so that a cancel is noticed
// soon.
inline constexpr int kPollMs = 100;
// The highest page number a request may name; the module's own limit, capacity_, is checked later.
inline constexpr int kMaxPage = 65535;
// The largest library a module can have, for the upload limit of a restore.
inline constexpr std::size_t kMaxPages = 65536;
// Server threads, and the event streams (one a browser tab, each holding a thread while it
// is open) that may take them: the rest stay free for the module's requests and the cancel.
inline constexpr std::size_t kWorkers = 24;
inline constexpr int kMaxEventStreams = 8;

struct UiOptions {
    LinkOptions link;
    std::string listen = "127.0.0.1:8089";
    bool open = false;
    // Seconds for one wait, not for a whole operation: Enroll waits three times, so 20 can add up
    // to 60.
    int timeout = 20;
};

// 128 random bits as 32 hexadecimal digits.
std::string NewToken() {
    std::random_device random;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        // Eight digits and the NUL; four rounds give the 32 digits.
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        token += part;
    }
    return token;
}

// Compares in time that does not depend on where the texts differ.
bool SameSecret(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    // Collects the differing bits of all bytes and is looked at only after the last one.
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool IsIpv4Literal(const std::string &host) {
    int dots = 0;
    int digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

// Decides only whether Run prints its warning. The prefix test is enough there, because the host
// has passed IsIpv4Literal by then.
bool IsLoopback(const std::string &host) {
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1" || host == "[::1]";
}

std::string CookieValue(const std::string &cookies, const std::string &name) {
    std::size_t at = 0;
    while (at < cookies.size()) {
        while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
        // Without a further semicolon find gives npos, which min turns into the end of the text.
        const std::size_t end = std::min(cookies.find(';', at), cookies.size());
        const std::string pair = cookies.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        // The whole name must match: looking for "krt_token" does not find "my_krt_token=1".
        if (eq != std::string::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
        at = end + 1;
    }
    return "";
}

// Found before the function of the same name in text.cpp by the code in this unnamed namespace. It
// converts from GBK under the Chinese locale only and leaves trailing blanks.
std::string ResultText(int code) {
    char text[128] = {};
    KRTErr2Str(code, text);
    return sys::ChineseLocale() ? sys::GbkToUtf8(text) : std::string(text);
}

// The progress and stage messages of the running operation, for the page's event stream.
class EventLog {
public:
    // Numbers the event, keeps it and wakes the waiting streams. It may be called from any thread.
    void Post(const json &event) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Numbers start at 1, so a reader with `seen` at 0 has seen nothing. With 64 kept, a
            // reader further behind misses the oldest.
            events_.emplace_back(++last_, event.dump());
            while (events_.size() > 64) events_.pop_front();
        }
        // Notified after the lock is released, so that a woken stream need not wait for it.
        changed_.notify_all();
    }
    // The events after `seen` (advanced), waiting up to `wait` for one; false when none came.
    bool Next(std::uint64_t &seen, std::string &text, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, wait, [&] { return stopping_ || last_ > seen; })) return false;
        // Stopping wins over events still unread, so that a stream ends at once.
        if (stopping_) return false;
        text.clear();
        // With `seen` at 5 and last_ at 7, events 6 and 7 go out as one text, each as a "data:"
        // line and the blank line that ends an event.
        for (const auto &[id, data] : events_)
            if (id > seen) text += "data: " + data + "\n\n";
        seen = last_;
        return true;
    }
    // Where a new stream starts, so that it does not replay earlier operations.
    std::uint64_t Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_;
    }
    // Lasting: nothing sets stopping_ back, and each later Next returns false.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
    }
    // Next returns false for a timeout as well as for a stop; this tells the two apart.
    bool Stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Ascending by number, at most 64 entries.
    std::deque<std::pair<std::uint64_t, std::string>> events_;
    std::uint64_t last_ = 0;
    bool stopping_ = false;
};

// Session, library figures and link options are set up in Run before the server listens;
// afterwards operations change them while they hold operation_.
class Console {
public:
    // Keeps a reference to `globals`, which must outlive the console, but its own copy of the
    // options.
    Console(const Globals &globals, UiOptions options)
        : globals_(globals), options_(std::move(options)) {}

    Outcome Run();

private:
    // Module operations. Each runs with the operation lock held.
    int WaitForFinger(const std::string &stage);
    int WaitForLift();
    json Capture();
    json Enroll(int page);
    json Identify();
    json Verify(int page);
    json Delete(int page);
    json Library();
    json Status();
    json Settings(const json &request);
    bool Template(int page, std::vector<unsigned char> &data, json &error);
    bool Backup(std::vector<unsigned char> &archive, json &error);
    json Restore(const std::string &body, bool force);

    bool Cancelled() const { return cancelled_.load(); }
    bool RefreshLibrary(json &error);
    static void KRT_API OnProgress(DeviceHandle *, int done, int expected, void *context);

    void Routes(httplib::Server &server);
    bool Authorised(const httplib::Request &request, httplib::Response &response);

    const Globals &globals_;
    // Settings writes a new packet size or rate back here, so that opening the session again uses
    // what the module now has.
    UiOptions options_;
    Session session_;
    std::string token_;
    std::string listenHost_;
    // Part of the Host check, so it must hold the real port: Run replaces a 0 by the bound one.
    int listenPort_ = 0;
    std::size_t maxUpload_ = 0;

    std::mutex operation_;  // one module operation at a time; others get 409
    // Cleared at the start of each exclusive operation; set by /api/cancel and at shutdown.
    std::atomic<bool> cancelled_{false};
    // The last percentage posted; -1 for none, so that the first one goes out, even 0.
    std::atomic<int> lastPercent_{-1};
    EventLog events_;
    std::atomic<int> eventStreams_{0};

    // The pages that hold a template, as of the last RefreshLibrary. They must be ascending, since
    // binary_search runs on them.
    std::vector<int> used_;
    // Pages from 0 up to, but not including, this number can be used.
    int capacity_ = 0;
    int librarySize_ = 0;  // pages the module's library holds; 0 until found
    int templateCount_ = 0;

    std::mutex imageMutex_;
    // The latest capture, empty before the first. It and imageId_ are guarded by imageMutex_, not
    // operation_, so an image can be fetched while an operation runs.
    std::vector<unsigned char> png_;
    // Goes up with each capture, which gives each image its own address; an old address gets 404.
    int imageId_ = 0;
    // Holds files on their way to or from an archive or image; Run makes it and removes it at the
    // end.
    std::filesystem::path scratch_;
};

// Called by the library, which knows no objects: `context` carries the Console that was given when
// the callback was set.
void KRT_API Console::OnProgress(DeviceHandle *, int done, int expected, void *context) {
    auto *self = static_cast<Console *>(context);
    // The product is taken in 64 bits, since 100 times a large byte count overflows int. 150 of
    // 600 gives 25; an unknown total gives 0.
    const int percent = expected > 0 ? static_cast<int>(100LL * done / expected) : 0;
    // Stores the new value and compares the old one in one step. Without this, a long transfer
    // would flood the 64 places of the log.
    if (self->lastPercent_.exchange(percent) == percent) return;
    self->events_.Post({{"type", "progress"}, {"done", done}, {"expected", expected}});
}

// Returns KRT_OK once the module holds an image, kNoFinger when the time is up, and other failures
// at once.
int Console::WaitForFinger(const std::string &stage) {
    events_.Post({{"type", "stage"}, {"stage", stage}});
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (Cancelled()) return KRT_ERR_CANCELLED;
        const int r = KRTGetImage(session_.handle(), session_.address());
        if (r == KRT_OK || r == KRT_ERR_CANCELLED) return r;
        // These results are tried again like a missing finger, so that the user can place it
        // better.
        const bool poor = (r >= 3 && r <= 7) || r == 21;
        if (r != kNoFinger && !poor) return r;
        // The steady clock does not jump when the system time is changed. Repeated poor images run
        // into the same limit.
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(options_.timeout))
            return kNoFinger;
        for (int waited = 0; waited < kPollMs && !Cancelled(); waited += 10) sys::SleepMs(10);
    }
}

// Here the meaning turns round: "no finger" from the module is the success, and kNoFinger as the
// return value means that the finger stayed until the time was up.
int Console::WaitForLift() {
    events_.Post({{"type", "stage"}, {"stage", "lift"}});
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (Cancelled()) return KRT_ERR_CANCELLED;
        const int r = KRTGetImage(session_.handle(), session_.address());
        if (r == kNoFinger) return KRT_OK;
        // Only negative codes end the wait. A positive one other than kNoFinger, such as for a
        // poor image, is asked again.
        if (r < 0) return r;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(options_.timeout))
            return kNoFinger;
        for (int waited = 0; waited < kPollMs && !Cancelled(); waited += 10) sys::SleepMs(10);
    }
}

// The HTTP status is left alone, so most failures travel with status 200 and the page has to look
// at "result".
json Failure(int code, const std::string &what) {
    return {{"result", code}, {"error", what}, {"text", ResultText(code)}};
}

// Waits for a finger, uploads the image, turns it into a PNG through a scratch file and keeps that
// in png_. The reply has only the address, which the browser fetches in a second request.
json Console::Capture() {
    if (const int r = WaitForFinger("place"); r != KRT_OK) return Failure(r, "no image");
    int width = 0;
    int height = 0;
    KRTGetIMGLen(&width, &height);
    // One byte for each pixel. The cast comes first, so the product is not computed in int.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
    int size = 0;
    events_.Post({{"type", "stage"}, {"stage", "upload"}});
    // The upload starts its own count, so that its first percentage is posted whatever came
    // before.
    lastPercent_ = -1;
    if (const int r = KRTUpImage(session_.handle(), session_.address(), pixels.data(), &size);
        r != KRT_OK)
        return Failure(r, "image upload failed");
    // A fixed name is enough, as one operation runs at a time.
    const std::filesystem::path file = scratch_ / "capture.png";
    std::string error;
    if (!WriteGreyPng(file.string(), pixels.data(), width, height, error))
        return Failure(KRT_ERR_FILE_CREATE, error);
    std::ifstream in(file, std::ios::binary);
    std::vector<unsigned char> png((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    // Held just for the exchange, not during the capture, so image requests do not wait for a
    // finger.
    std::lock_guard<std::mutex> lock(imageMutex_);
    png_ = std::move(png);
    ++imageId_;
    return {{"result", 0},
            {"image", "/api/image/" + std::to_string(imageId_) + ".png"},
            {"width", width},
            {"height", height}};
}

// Reads which pages are in use and sets used_, capacity_ and templateCount_ together. Run calls it
// before serving, because the page checks of the operations rely on these values.
bool Console::RefreshLibrary(json &error) {
    Outcome out;
    int blocks = 0;  // the index table's pages: whole blocks of 256
    if (!session_.UsedPages(used_, blocks, out)) {
        error = {{"result", -2}, {"error", out.message}};
        return false;
    }
    // The library's own size, found once: the index table rounds it up to whole blocks.
    if (librarySize_ == 0) {
        librarySize_ = blocks;  // the search narrows it from the index table's bound
        // If the search fails, the table's size is taken. It is not 0, so the search is not tried
        // again.
        if (!session_.LibrarySize(librarySize_, out)) librarySize_ = blocks;
    }
    // A table of 256 pages over a library of 200 gives 200, so pages 200 to 255 are refused.
    capacity_ = std::min(blocks, librarySize_);
    templateCount_ = static_cast<int>(used_.size());
    return true;
}

// Takes two captures into buffers 1 and 2, merges them and stores buffer 1. Any failure before the
// store leaves the library as it was. A page that already holds a template is not refused here.
json Console::Enroll(int page) {
    if (page >= capacity_) return Failure(11, "page beyond the library");
    const std::uint32_t a = session_.address();
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failure(r, "no image");
    if (int r = KRTGenChar(session_.handle(), a, 1); r != KRT_OK) return Failure(r, "no features");
    // Without this wait the second image would be taken at once from the finger still lying there,
    // not from a new placement.
    if (int r = WaitForLift(); r != KRT_OK) return Failure(r, "the finger was not lifted");
    if (int r = WaitForFinger("place-again"); r != KRT_OK) return Failure(r, "no image");
    if (int r = KRTGenChar(session_.handle(), a, 2); r != KRT_OK) return Failure(r, "no features");
    if (int r = KRTRegModule(session_.handle(), a); r != KRT_OK)
        return Failure(r, "the two captures do not make one template");
    if (int r = KRTStoreChar(session_.handle(), a, 1, page); r != KRT_OK)
        return Failure(r, "cannot store the template");
    json error;
    // The result is ignored: the template is stored, and a failed refresh does not undo that.
    RefreshLibrary(error);
    return {{"result", 0}, {"page", page}};
}

json Console::Identify() {
    // Answered before the user is asked for a finger, since nothing could match.
    if (templateCount_ == 0) return {{"result", 9}, {"error", "the library is empty"}};
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failure(r, "no image");
    if (int r = KRTGenChar(session_.handle(), session_.address(), 1); r != KRT_OK)
        return Failure(r, "no features");
    int page = -1;
    int score = 0;
    const int r = KRTSearch(session_.handle(), session_.address(), 1, 0,
                            std::min(capacity_, kMaxPage), &page, &score);
    // No match is an answer, not a failure, so it carries "matched" instead of an error text.
    if (r == 9) return {{"result", 9}, {"matched", false}};
    if (r != KRT_OK) return Failure(r, "search failed");
    return {{"result", 0}, {"matched", true}, {"page", page}, {"score", score}};
}

json Console::Verify(int page) {
    if (page >= capacity_) return Failure(11, "page beyond the library");
    // Checked against the last list read, so that the user is not asked for a finger in vain.
    if (!std::binary_search(used_.begin(), used_.end(), page))
        return {{"result", kEmptyPage}, {"error", "the page holds no template"}};
    // The stored template goes to buffer 2 and the fresh features to buffer 1, so neither
    // overwrites the other before the match.
    if (int r = KRTLoadChar(session_.handle(), session_.address(), 2, page); r != KRT_OK)
        return Failure(r, "cannot load the page");
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failure(r, "no image");
    if (int r = KRTGenChar(session_.handle(), session_.address(), 1); r != KRT_OK)
        return Failure(r, "no features");
    int score = 0;
    const int r = KRTMatch(session_.handle(), session_.address(), &score);
    // Code 8 passes as "does not match": the reply then has "matched" false and the score, while
    // any other code is an error.
    if (r != KRT_OK && r != 8) return Failure(r, "match failed");
    return {{"result", r}, {"matched", r == KRT_OK}, {"page", page}, {"score", score}};
}

json Console::Delete(int page) {
    if (page >= capacity_) return Failure(11, "page beyond the library");
    if (!std::binary_search(used_.begin(), used_.end(), page))
        return {{"result", kEmptyPage}, {"error", "the page holds no template"}};
    if (int r = KRTDelChar(session_.handle(), session_.address(), page, 1); r != KRT_OK)
        return Failure(r, "cannot delete the page");
    json error;
    // The page is already deleted at this point; an error from here concerns reading the list
    // again.
    if (!RefreshLibrary(error)) return error;
    return {{"result", 0}, {"page", page}};
}

json Console::Library() {
    json error;
    if (!RefreshLibrary(error)) return error;
    return {{"result", 0}, {"capacity", capacity_}, {"used", used_}};
}

// Runs outside `exclusive`, so the page gets an answer while an operation waits for a finger. It
// gives the remembered counts and does not refresh them.
json Console::Status() {
    int length = 0;
    KRTGetCharLen(&length);
    // The session keeps the rate as a multiple of 9600: 6 gives 57600.
    return {{"port", session_.target().path},
            {"baud", session_.baud() * 9600},
            {"codeSet", session_.codeOffset() == 0 ? "base" : "plus30"},
            {"templates", templateCount_},
            {"capacity", capacity_},
            {"templateLength", length}};
}

// Applies the keys that are present, one after the other; if one fails, those before it stay in
// force. The route has checked types and ranges. The rate comes last because it closes the
// session.
json Console::Settings(const json &request) {
    const std::uint32_t a = session_.address();
    if (request.contains("security")) {
        const int level = request["security"].get<int>();
        if (int r = KRTSetSecurLevel(session_.handle(), a, level); r != KRT_OK)
            return Failure(r, "cannot set the security level");
    }
    if (request.contains("packetSize")) {
        const int code = request["packetSize"].get<int>();
        if (int r = KRTSetPacketSize(session_.handle(), a, code); r != KRT_OK)
            return Failure(r, "cannot set the packet size");
        // Remembered because a change of rate, even in this same request, opens the session with
        // options_.link.
        options_.link.packetSize = code;
    }
    if (request.contains("baud")) {
        const int multiplier = request["baud"].get<int>();
        if (int r = KRTSetBaud(session_.handle(), a, multiplier); r != KRT_OK)
            return Failure(r, "cannot set the baud rate");
        // The module answers at its new rate from now on: open it again at that rate.
        session_.Close();
        options_.link.baud = multiplier;
        Outcome out;
        if (!session_.Open(options_.link, out))
            return {{"result", -1}, {"error", "the module does not answer at the new rate"}};
        // Set again after reopening, as it belongs to the handle; otherwise transfers would post
        // no progress.
        KRTSetHandleProgressCallback(session_.handle(), &Console::OnProgress, this);
    }
    return {{"result", 0}};
}

// Loads a page into the module's buffer 1 and uploads it from there, so whatever that buffer held
// is lost. On failure `error` holds the finished reply.
bool Console::Template(int page, std::vector<unsigned char> &data, json &error) {
    if (int r = KRTLoadChar(session_.handle(), session_.address(), 1, page); r != KRT_OK) {
        error = Failure(r, "cannot load the page");
        return false;
    }
    int length = 0;
    KRTGetCharLen(&length);
    // The clamp gives the library a buffer of at least one byte and bounds the allocation.
    data.assign(static_cast<std::size_t>(std::clamp(length, 1, kMaxTemplateBytes)), 0);
    int received = 0;
    if (int r = KRTUpChar(session_.handle(), session_.address(), 1, data.data(), &received);
        r != KRT_OK) {
        error = Failure(r, "cannot upload the page");
        return false;
    }
    // Cut to what came; a count of 0 leaves the full length.
    if (received > 0 && static_cast<std::size_t>(received) < data.size())
        data.resize(static_cast<std::size_t>(received));
    return true;
}

// Reads each used page, builds a manifest with size and checksum, and packs both into a tar. The
// archive is made at the very end, so a failure or cancel on the way hands out nothing.
bool Console::Backup(std::vector<unsigned char> &archive, json &error) {
    if (!RefreshLibrary(error)) return false;
    Manifest manifest;
    manifest.created = sys::UtcTimestamp();
    manifest.port = session_.target().path;
    manifest.baud = session_.baud();
    manifest.codeSet = session_.codeOffset() == 0 ? "base" : "plus30";
    KRTGetCharLen(&manifest.templateLength);
    manifest.capacity = capacity_;
    std::vector<TarMember> members;
    for (std::size_t i = 0; i < used_.size(); ++i) {
        // Checked between pages too, since a cancel can fall where no library call is running.
        if (Cancelled()) {
            error = Failure(KRT_ERR_CANCELLED, "cancelled");
            return false;
        }
        std::vector<unsigned char> data;
        if (!Template(used_[i], data, error)) return false;
        ManifestEntry entry;
        entry.page = used_[i];
        entry.size = static_cast<int>(data.size());
        entry.crc = Crc32(data.data(), data.size());
        entry.date = sys::UtcTimestamp();
        entry.file = PageFileName(used_[i]);
        manifest.entries.push_back(entry);
        // `data` is moved away here, so its size and checksum had to be taken first.
        members.push_back({entry.file, std::move(data)});
        events_.Post({{"type", "progress"},
                      {"done", static_cast<int>(i + 1)},
                      {"expected", static_cast<int>(used_.size())}});
    }
    // Set only after the last page was read; a failure above returns before this.
    manifest.complete = true;
    // The manifest text as the tool writes it, through a scratch directory.
    const std::filesystem::path dir = scratch_ / "backup";
    std::error_code ignored;
    // Clears what an earlier, broken-off run may have left under the same name.
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directory(dir, ignored);
    if (!SaveManifest(dir.string(), manifest)) {
        error = Failure(KRT_ERR_FILE_CREATE, "cannot write the manifest");
        return false;
    }
    std::ifstream in(dir / kManifestName, std::ios::binary);
    std::vector<unsigned char> text((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    // Closed before the directory is removed, because Windows does not delete a file that this
    // stream holds open.
    in.close();
    std::filesystem::remove_all(dir, ignored);
    // Put first, so that the archive begins with its table of contents.
    members.insert(members.begin(), TarMember{kManifestName, std::move(text)});
    archive = WriteTar(members);
    return true;
}

// Works in three stages: unpack and check the archive, compare it with the library, then write
// page by page. Failures in the first two leave the stored templates untouched; one in the third
// leaves the pages already written in place.
json Console::Restore(const std::string &body, bool force) {
    std::vector<TarMember> members;
    std::string problem;
    // One member for each possible page and one for the manifest.
    if (!ReadTar(reinterpret_cast<const unsigned char *>(body.data()), body.size(), kMaxPages + 1,
                 members, problem))
        return {{"result", KRT_ERR_FILE_SIZE}, {"error", "not a backup archive: " + problem}};
    // The archive is checked as the tool checks a backup directory: unpacked into a scratch
    // directory and read with the same manifest reader.
    const std::filesystem::path dir = scratch_ / "restore";
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    std::filesystem::create_directory(dir, ignored);
    for (const TarMember &m : members) {
        // ReadTar has refused names with slashes and "..", so the file lands inside `dir`.
        std::ofstream out(dir / m.name, std::ios::binary);
        out.write(reinterpret_cast<const char *>(m.data.data()),
                  static_cast<std::streamsize>(m.data.size()));
        if (!out) return Failure(KRT_ERR_FILE_CREATE, "cannot unpack the archive");
    }
    Manifest manifest;
    if (!LoadManifest(dir.string(), manifest, problem)) {
        std::filesystem::remove_all(dir, ignored);
        return {{"result", KRT_ERR_FILE_OPEN}, {"error", "the manifest is unusable: " + problem}};
    }
    // Every file is checked before anything reaches the module.
    std::vector<std::vector<unsigned char>> data;
    for (const ManifestEntry &e : manifest.entries) {
        const auto found = std::find_if(members.begin(), members.end(),
                                        [&](const TarMember &m) { return m.name == e.file; });
        // The archive must agree with its manifest in size and checksum, and each file must have
        // the one template length set before the download.
        if (found == members.end() || found->data.size() != static_cast<std::size_t>(e.size) ||
            e.size != manifest.templateLength ||
            Crc32(found->data.data(), found->data.size()) != e.crc) {
            std::filesystem::remove_all(dir, ignored);
            return {{"result", KRT_ERR_FILE_SIZE},
                    {"error", e.file + " is missing, or its size or checksum differs from the "
                                       "manifest"}};
        }
        // Keeps data[i] in step with manifest.entries[i]; the write loop relies on the shared
        // index.
        data.push_back(found->data);
    }
    std::filesystem::remove_all(dir, ignored);
    json error;
    if (!RefreshLibrary(error)) return error;
    // All pages are tested before the first is written, so a backup too large for this library is
    // refused as a whole.
    for (const ManifestEntry &e : manifest.entries)
        if (e.page >= capacity_)
            return Failure(11, "page " + std::to_string(e.page) + " is beyond the library");
    // The templates go down at the backup's length; the console's own length (that of its
    // later backups and downloads) is put back afterwards.
    struct KeepLength {
        int length = 0;
        KeepLength() { KRTGetCharLen(&length); }
        // As a destructor it runs on each return below, including a cancel or a failed page.
        ~KeepLength() { KRTSetCharLen(length); }
    } keep;
    KRTSetCharLen(manifest.templateLength);
    std::vector<int> restored;
    std::vector<int> skipped;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const int page = manifest.entries[i].page;
        if (Cancelled()) return Failure(KRT_ERR_CANCELLED, "cancelled");
        // With pages 3, 5 and 7 in the backup and 5 in use, 3 and 7 are restored and 5 is skipped,
        // unless `force` is given. used_ is the list from before the first write.
        if (std::binary_search(used_.begin(), used_.end(), page) && !force) {
            skipped.push_back(page);
            continue;
        }
        if (int r = KRTDownChar(session_.handle(), session_.address(), 1, data[i].data(),
                                static_cast<int>(data[i].size()));
            r != KRT_OK)
            return Failure(r, "cannot download page " + std::to_string(page));
        if (int r = KRTStoreChar(session_.handle(), session_.address(), 1, page); r != KRT_OK)
            return Failure(r, "cannot store page " + std::to_string(page));
        restored.push_back(page);
        // Counts entries, not bytes. A skipped page posts nothing, so the numbers can jump.
        events_.Post({{"type", "progress"},
                      {"done", static_cast<int>(i + 1)},
                      {"expected", static_cast<int>(manifest.entries.size())}});
    }
    RefreshLibrary(error);
    return {{"result", 0}, {"restored", restored}, {"skipped", skipped}};
}

// Runs before routing for each request and checks host, token, length and, for changes, origin. On
// false the response is already filled with status and reason.
bool Console::Authorised(const httplib::Request &request, httplib::Response &response) {
    const auto refuse = [&](int status, const std::string &why) {
        response.status = status;
        response.set_content(json{{"error", why}}.dump(), "application/json");
        return false;
    };
    // DNS rebinding: a page of another site that made its name point here still names
    // that site in Host.
    const std::string host = request.get_header_value("Host");
    const std::string port = ":" + std::to_string(listenPort_);
    const bool hostOk = host == listenHost_ + port || host == "localhost" + port ||
                        ((listenHost_ == "0.0.0.0") && host.size() > port.size() &&
                         host.compare(host.size() - port.size(), port.size(), port) == 0 &&
                         IsIpv4Literal(host.substr(0, host.size() - port.size())));
    if (!hostOk) return refuse(403, "forbidden host");

    std::string given = request.get_header_value("X-KRT-Token");
    const bool mutating = request.method != "GET" && request.method != "HEAD";
    // A changing request must bring the token in its header, because a browser adds cookies by
    // itself. Reads may use the cookie, as images and event streams cannot set headers.
    if (!mutating) {
        // Only the start page takes the token from its address, the one Run prints; after that the
        // cookie does the work.
        if (given.empty() && request.path == "/") given = request.get_param_value("token");
        if (given.empty()) given = CookieValue(request.get_header_value("Cookie"), "krt_token");
    }
    if (!SameSecret(given, token_)) return refuse(403, "missing or wrong token");
    // An upload larger than any backup is refused before a byte of it is read; the
    // connection is closed rather than drained.
    const std::string length = request.get_header_value("Content-Length");
    const bool digits =
        std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; });
    // At most 18 digits fit into 64 bits, so stoull cannot throw. The tests before it must stay in
    // this order. A missing header passes, and the body is then limited while it is read.
    if (!length.empty() && (!digits || length.size() > 18 || std::stoull(length) > maxUpload_)) {
        response.set_header("Connection", "close");
        return refuse(413, "the upload is larger than any backup");
    }
    if (mutating) {
        // Same origin only: a browser names the page that sent the request.
        const std::string origin = request.get_header_value("Origin");
        // A missing Origin is accepted, as programs other than browsers send none; the token is
        // still required.
        if (!origin.empty() && origin != "http://" + host)
            return refuse(403, "cross-origin request");
        const std::string site = request.get_header_value("Sec-Fetch-Site");
        if (!site.empty() && site != "same-origin" && site != "none")
            return refuse(403, "cross-site request");
    }
    return true;
}

// A page number from a JSON body: {"page": N}, 0..65535.
bool PageOf(const std::string &body, int &page) {
    // With false as the last argument broken text gives a discarded value instead of an exception.
    const json request = json::parse(body, nullptr, false);
    if (request.is_discarded() || !request.is_object() || !request.contains("page") ||
        !request["page"].is_number_integer())
        return false;
    // Read as 64 bits and tested before the cast, so that 65536 or a larger number is refused and
    // not cut to a valid page.
    const auto value = request["page"].get<long long>();
    if (value < 0 || value > kMaxPage) return false;
    page = static_cast<int>(value);
    return true;
}

void Reply(httplib::Response &response, const json &body) {
    response.set_content(body.dump(), "application/json");
}

void Console::Routes(httplib::Server &server) {
    using httplib::Request;
    using httplib::Response;
    // Copied by value into the handlers, which run long after Routes has returned.
    const auto busy = [](Response &res) {
        res.status = 409;
        Reply(res, {{"error", "another operation is running"}});
    };
    const auto bad = [](Response &res, const std::string &why) {
        res.status = 400;
        Reply(res, {{"error", why}});
    };
    // A module operation: refused at once when another runs; the cancel flag is fresh.
    const auto exclusive = [this, busy](Response &res, const std::function<void()> &work) {
        // Does not wait for the lock, so a second request gets its 409 at once and holds no server
        // thread.
        std::unique_lock<std::mutex> lock(operation_, std::try_to_lock);
        if (!lock.owns_lock()) return busy(res);
        // Reset only with the lock held, so that a refused request cannot wipe out the cancel of
        // the running one.
        cancelled_ = false;
        lastPercent_ = -1;
        work();
        // Posted after failures too: it says that the module is free again, not that the work
        // succeeded.
        events_.Post({{"type", "done"}});
    };

    server.Get("/", [this](const Request &, Response &res) {
        std::string page = kUiPage;
        const std::string marker = "{{TOKEN}}";
        // The page must contain the marker: without it find gives npos and replace throws.
        page.replace(page.find(marker), marker.size(), token_);
        // Lets the page's image and event requests pass Authorised. HttpOnly hides the cookie from
        // scripts, which get the token in the page text.
        res.set_header("Set-Cookie", "krt_token=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' blob:; style-src 'self' "
                       "'unsafe-inline'; script-src 'self' 'unsafe-inline'; frame-ancestors "
                       "'none'");
        res.set_content(page, "text/html; charset=utf-8");
    });
    server.Get("/api/status", [this](const Request &, Response &res) {
        json status = Status();
        // Trying the lock is the test: getting it means that nothing runs, and it is given back in
        // the next line.
        status["busy"] = !operation_.try_lock();
        if (!status["busy"].get<bool>()) operation_.unlock();
        Reply(res, status);
    });
    server.Get("/api/library", [this, exclusive](const Request &, Response &res) {
        exclusive(res, [&] { Reply(res, Library()); });
    });
    server.Get(R"(/api/image/(\d+)\.png)", [this](const Request &req, Response &res) {
        std::lock_guard<std::mutex> lock(imageMutex_);
        // Only the newest image is kept, so any other number is not found.
        if (png_.empty() || req.matches[1] != std::to_string(imageId_)) {
            res.status = 404;
            return;
        }
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::string(png_.begin(), png_.end()), "image/png");
    });
    server.Get(R"(/api/template/(\d{1,5}))", [this, exclusive](const Request &req, Response &res) {
        // The pattern allows one to five digits, so stol cannot overflow; values from 65536 to
        // 99999 are refused next.
        const long page = std::stol(req.matches[1]);
        if (page > kMaxPage) {
            res.status = 404;
            return Reply(res, Failure(11, "page beyond the library"));
        }
        exclusive(res, [&] {
            std::vector<unsigned char> data;
            json error;
            if (!Template(static_cast<int>(page), data, error)) {
                res.status = 404;
                return Reply(res, error);
            }
            res.set_header("Content-Disposition",
                           "attachment; filename=\"" + PageFileName(static_cast<int>(page)) + "\"");
            res.set_content(std::string(data.begin(), data.end()), "application/octet-stream");
        });
    });
    server.Get("/api/backup", [this, exclusive](const Request &, Response &res) {
        exclusive(res, [&] {
            std::vector<unsigned char> archive;
            json error;
            // The reply is either the archive or a JSON error with status 500, since Backup hands
            // out the archive only when it is complete.
            if (!Backup(archive, error)) {
                res.status = 500;
                return Reply(res, error);
            }
            res.set_header("Content-Disposition", "attachment; filename=\"krt-backup.tar\"");
            res.set_content(std::string(archive.begin(), archive.end()), "application/x-tar");
        });
    });
    server.Get("/api/events", [this](const Request &, Response &res) {
        // Counts first and asks afterwards, so that two requests arriving together cannot both
        // take the last place.
        if (++eventStreams_ > kMaxEventStreams) {
            --eventStreams_;
            res.status = 503;
            res.set_header("Retry-After", "5");
            return Reply(res, {{"error", "too many event streams are open"}});
        }
        // The position of this one stream, shared because httplib copies the callback. It starts
        // at the latest event, so only new ones are sent.
        auto seen = std::make_shared<std::uint64_t>(events_.Last());
        res.set_header("Cache-Control", "no-store");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](std::size_t, httplib::DataSink &sink) {
                std::string text;
                // Wakes at least once a second: to end on a stop, or to write a line that shows
                // whether the browser is still there.
                if (!events_.Next(*seen, text, std::chrono::milliseconds(1000))) {
                    if (events_.Stopping()) return false;
                    // A line that starts with a colon is a comment in an event stream, which the
                    // browser ignores.
                    text = ": keep-alive\n\n";
                }
                return sink.write(text.data(), text.size());
            },
            [this](bool) { --eventStreams_; });
    });

    // State-changing requests: POST only. The body is read here, at most maxUpload_ bytes: a
    // chunked upload has no Content-Length for the check before routing, and httplib would
    // keep the whole of it in memory, however long it went on.
    using BodyHandler = std::function<void(const Request &, const std::string &, Response &)>;
    const auto post = [this, &server](const std::string &path, BodyHandler handler) {
        server.Post(path, [this, handler](const Request &req, Response &res,
                                          const httplib::ContentReader &reader) {
            std::string body;
            bool tooLarge = false;
            const bool read = reader([&](const char *data, std::size_t length) {
                // `body` never grows past maxUpload_, so the subtraction cannot wrap.
                if (length > maxUpload_ - body.size()) {
                    tooLarge = true;
                    return false;
                }
                body.append(data, length);
                return true;
            });
            if (!read) {
                // The rest of the body is not read: the connection cannot carry another request.
                res.status = tooLarge ? 413 : 400;
                res.set_header("Connection", "close");
                return Reply(res, {{"error", tooLarge ? "the upload is larger than any backup"
                                                      : "the request body cannot be read"}});
            }
            handler(req, body, res);
        });
        // Registered so that a wrong method gets 405 and a hint instead of 404.
        for (const char *method : {"GET", "PUT", "DELETE"}) {
            const auto notAllowed = [](const Request &, Response &res) {
                res.status = 405;
                res.set_header("Allow", "POST");
                Reply(res, {{"error", "use POST"}});
            };
            if (std::string(method) == "GET") server.Get(path, notAllowed);
            if (std::string(method) == "PUT") server.Put(path, notAllowed);
            if (std::string(method) == "DELETE") server.Delete(path, notAllowed);
        }
    };
    post("/api/capture", [this, exclusive](const Request &, const std::string &, Response &res) {
        exclusive(res, [&] { Reply(res, Capture()); });
    });
    post("/api/identify", [this, exclusive](const Request &, const std::string &, Response &res) {
        exclusive(res, [&] { Reply(res, Identify()); });
    });
    for (const char *name : {"enroll", "verify", "delete"}) {
        // A copy of its own for each handler, which captures it by value.
        const std::string what = name;
        post("/api/" + what,
             [this, exclusive, bad, what](const Request &, const std::string &body, Response &res) {
                 int page = 0;
                 // Checked before the lock is tried, so a wrong request gets 400 even while the
                 // module is busy.
                 if (!PageOf(body, page)) return bad(res, "expected {\"page\": 0..65535}");
                 exclusive(res, [&] {
                     Reply(res, what == "enroll"   ? Enroll(page)
                                : what == "verify" ? Verify(page)
                                                   : Delete(page));
                 });
             });
    }
    post("/api/settings", [this, exclusive, bad](const Request &, const std::string &body,
                                                 Response &res) {
        const json request = json::parse(body, nullptr, false);
        // A key that is absent passes, so an empty object is accepted and changes nothing. The
        // tests for a discarded value and an object come first below, because contains is meant
        // for objects.
        const auto within = [&](const char *key, int low, int high) {
            return !request.contains(key) ||
                   (request[key].is_number_integer() && request[key].get<long long>() >= low &&
                    request[key].get<long long>() <= high);
        };
        if (request.is_discarded() || !request.is_object() || !within("security", 1, 5) ||
            !within("packetSize", 0, 3) || !within("baud", 1, 12))
            return bad(res, "expected {\"security\": 1..5, \"packetSize\": 0..3, \"baud\": 1..12}");
        exclusive(res, [&] { Reply(res, Settings(request)); });
    });
    post("/api/restore",
         [this, exclusive](const Request &req, const std::string &body, Response &res) {
             // Exactly "1" counts; any other value, or none, keeps used pages as they are.
             const bool force = req.get_param_value("force") == "1";
             exclusive(res, [&] { Reply(res, Restore(body, force)); });
         });
    // Does not go through `exclusive`: it has to get in while an operation holds the lock. The
    // flag ends the waits here and stops work between pages, KRTCancel a library call in progress.
    post("/api/cancel", [this](const Request &, const std::string &, Response &res) {
        cancelled_ = true;
        KRTCancel(session_.handle());
        Reply(res, {{"result", 0}});
    });
}

// Checks the address, opens the module, prepares scratch directory and server, then serves until
// stopped. Errors come back in the Outcome with a status and a message.
Outcome Console::Run() {
    Outcome out;
    out.json.Add("command", "ui");
    // An address without a colon, or one that starts with it such as ":8089", is refused.
    const std::size_t colon = options_.listen.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        out.status = kExitUsage;
        out.message = L("--listen takes ADDRESS:PORT, such as 127.0.0.1:8089",
                        "--listen 需要 地址:端口，例如 127.0.0.1:8089");
        return out;
    }
    listenHost_ = options_.listen.substr(0, colon);
    const std::string portText = options_.listen.substr(colon + 1);
    // The length and digit tests come before stoi, which could throw otherwise.
    if (portText.empty() || portText.size() > 5 ||
        !std::all_of(portText.begin(), portText.end(),
                     [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(portText) > 65535 ||
        (!IsIpv4Literal(listenHost_) && listenHost_ != "localhost")) {
        out.status = kExitUsage;
        out.message = L("--listen takes an IPv4 ADDRESS:PORT, such as 127.0.0.1:8089",
                        "--listen 需要 IPv4 地址:端口，例如 127.0.0.1:8089");
        return out;
    }
    // Made an address, so that the server listens on IPv4 and the URL names it; Authorised accepts
    // the name "localhost" as well.
    if (listenHost_ == "localhost") listenHost_ = "127.0.0.1";
    listenPort_ = std::stoi(portText);
    if (!IsLoopback(listenHost_))
        Warn(
            L("warning: the console is reachable from other machines; anyone with the URL "
              "can use the module",
              "警告：其他机器也能访问此控制台；任何拿到网址的人都能使用模块"));

    if (!session_.Open(options_.link, out)) return out;
    json error;
    // Also proves that the module answers before a server is started for it.
    if (!RefreshLibrary(error)) {
        out.status = kExitNoModule;
        out.message = error.value("error", std::string("cannot read the library"));
        return out;
    }
    KRTSetHandleProgressCallback(session_.handle(), &Console::OnProgress, this);

    std::error_code ec;
    scratch_ = std::filesystem::temp_directory_path(ec) / ("krt-ui-" + NewToken().substr(0, 12));
    std::filesystem::create_directory(scratch_, ec);
    if (ec) {
        out.status = kExitFile;
        out.message = L("cannot make a scratch directory", "无法创建临时目录");
        return out;
    }
    std::filesystem::permissions(scratch_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);

    token_ = NewToken();
    httplib::Server server;
    int length = 0;
    KRTGetCharLen(&length);
    // The largest backup a module can have: every page, each file in a 512-byte tar header
    // and padded to whole blocks, plus a manifest line per page and the archive's end.
    const std::size_t perPage = 512 + (static_cast<std::size_t>(length) + 511) / 512 * 512 + 80;
    maxUpload_ = kMaxPages * perPage + 64 * 1024;
    // httplib's own limit is set to the same figure as the checks in Authorised and `post`.
    server.set_payload_max_length(maxUpload_);
#ifndef _WIN32
    // httplib's default shares the port (SO_REUSEPORT): a second console, or any program of
    // this user, could listen beside this one and be handed some of its connections. Only
    // SO_REUSEADDR, so that a port in use is refused. (Windows keeps its default,
    // SO_EXCLUSIVEADDRUSE.)
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
#endif
    // Idle browser connections are given up after a second, so that Ctrl-C ends at once.
    server.set_keep_alive_timeout(1);
    // The server takes over the pool and deletes it.
    server.new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    // Runs ahead of the routes, so a new route is covered by the checks without doing anything for
    // them.
    server.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        return Authorised(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
    });
    Routes(server);
    // Port 0 takes any free port (the URL printed names it).
    bool bound = false;
    if (listenPort_ == 0) {
        // The real port is stored before the first request is served, because the Host check and
        // the printed URL need it.
        listenPort_ = server.bind_to_any_port(listenHost_);
        bound = listenPort_ > 0;
    } else {
        bound = server.bind_to_port(listenHost_, listenPort_);
    }
    if (!bound) {
        out.status = kExitUsage;
        out.message = Sub(L("cannot listen on {0}", "无法监听 {0}"), {options_.listen});
        std::filesystem::remove_all(scratch_, ec);
        return out;
    }
    // Carries the token that "/" accepts as a parameter; whoever has this line can use the
    // console.
    const std::string url =
        "http://" + listenHost_ + ":" + std::to_string(listenPort_) + "/?token=" + token_;
    sys::Write(stdout, url + "\n");
    std::fflush(stdout);
    Tell(globals_, L("Open the URL above in a browser on this machine; Ctrl-C stops the console.",
                     "请在本机浏览器中打开上面的网址；按 Ctrl-C 停止控制台。"));
    if (options_.open) sys::RunProgram("xdg-open", {url});

    // Ctrl-C ends the server and any wait of the module.
    std::atomic<bool> finished{false};
    // Waits for Ctrl-C or for the server's own end and then takes the same steps for both. The
    // flag, the cancel and the stopped events let busy handlers return, so that the server's
    // threads can finish.
    std::thread watcher([&] {
        while (!finished && !sys::Interrupted()) sys::SleepMs(50);
        cancelled_ = true;
        KRTCancel(session_.handle());
        events_.Stop();
        server.stop();
    });
    // Blocks until server.stop() or a failure of the server.
    server.listen_after_bind();
    // If the server ended by itself, this is what lets the watcher leave its loop; without it join
    // would wait for a Ctrl-C.
    finished = true;
    // The watcher uses locals of this function by reference, so it must end before they do.
    watcher.join();
    // Comes after the server has ended, when no operation needs the files any more.
    std::filesystem::remove_all(scratch_, ec);
    out.status = sys::Interrupted() ? kExitInterrupted : kExitOk;
    out.message = L("console stopped", "控制台已停止");
    return out;
}

}  // namespace

void AddUi(CLI::App &app, const Globals &globals, Action &action) {
    // Shared, because the command line is parsed after this function has returned: the parser
    // writes into these options and the callback reads them later.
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
    // Only chooses the action; the caller runs it later. `globals` and `action` are held by
    // reference and must live until then.
    sub->callback([&globals, &action, options] {
        // Dereferenced when the action runs, so the console copies the options as parsed.
        action = [&globals, options] { return Console(globals, *options).Run(); };
    });
}

}  // namespace krt::cli
