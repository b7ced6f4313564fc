// SPDX-License-Identifier: MIT
#include "operations.h"

#include <algorithm>
#include <chrono>

#include "../image_file.h"
#include "../manifest.h"
#include "../system.h"
#include "../tar.h"

namespace krt::cli::console {
namespace {

inline constexpr int kNoFinger = 2;
inline constexpr int kNoMatch = 9;
inline constexpr int kPollMs = 100;
inline constexpr int kMaxPage = 65535;
// The largest library a module can have, for the upload limit of a restore.
inline constexpr std::size_t kMaxPages = 65536;

std::string ResultText(int code) {
    char text[128] = {};
    KRTErr2Str(code, text);
    return sys::ChineseLocale() ? sys::GbkToUtf8(text) : std::string(text);
}

bool LineFailed(int result) {
    return result == KRT_ERR_SEND || result == KRT_ERR_RECEIVE || result == KRT_ERR_REPLY;
}

bool PoorImage(int result) {
    return (result >= 3 && result <= 7) || result == 21;
}

}  // namespace

std::string CodeOf(int result) {
    if (result == KRT_ERR_CANCELLED) return "cancelled";
    if (LineFailed(result)) return "no_module";
    if (result == KRT_ERR_FILE_CREATE || result == KRT_ERR_FILE_OPEN || result == KRT_ERR_FILE_SIZE)
        return "file";
    if (result == kNoFinger) return "no_finger";
    if (PoorImage(result)) return "poor_image";
    if (result == 8) return "no_match";
    if (result == kNoMatch) return "not_found";
    if (result == kBeyondLibrary) return "page_beyond_library";
    if (result == kEmptyPage) return "page_empty";
    if (result == 1) return "packet";
    return "module_refused";
}

json Failure(const std::string &code, const std::string &message, int result) {
    json error = {{"code", code}, {"message", message}};
    if (result != 0) {
        error["result"] = result;
        error["text"] = ResultText(result);
    }
    return {{"ok", false}, {"error", error}};
}

std::size_t Module::MaxUpload() {
    int length = 0;
    KRTGetCharLen(&length);
    length = std::max(length, 1024);
    // Every page, each file in a 512-byte tar header and padded to whole blocks, plus a
    // manifest line per page and the archive's end.
    const std::size_t perPage = 512 + (static_cast<std::size_t>(length) + 511) / 512 * 512 + 80;
    return kMaxPages * perPage + 64 * 1024;
}

void KRT_API Module::OnProgress(DeviceHandle *, int done, int expected, void *context) {
    static_cast<Module *>(context)->events_.Progress(done, expected);
}

bool Module::Open(Outcome &out) {
    if (!session_.Open(link_, out)) return false;
    json error;
    if (!RefreshLibrary(error)) {
        out.status = kExitNoModule;
        out.message = error["error"].value("message", std::string("cannot read the library"));
        return false;
    }
    KRTSetHandleProgressCallback(session_.handle(), &Module::OnProgress, this);
    present_ = true;
    Publish();
    return true;
}

bool Module::Reopen() {
    // Gone until it answers again: the watcher keeps trying.
    present_ = false;
    session_.Close();
    Outcome out;
    LinkOptions quiet = link_;
    if (!session_.Open(quiet, out)) {
        Publish();
        return false;
    }
    json error;
    librarySize_ = 0;
    if (!RefreshLibrary(error)) {
        session_.Close();
        Publish();
        return false;
    }
    KRTSetHandleProgressCallback(session_.handle(), &Module::OnProgress, this);
    present_ = true;
    Publish();
    return true;
}

bool Module::StillThere() {
    int count = 0;
    const int r = KRTTemplateNum(session_.handle(), session_.address(), &count);
    if (LineFailed(r)) {
        present_ = false;
        Publish();
        return false;
    }
    return true;
}

void Module::Cancel() {
    cancelled_ = true;
    KRTCancel(session_.handle());
}

json Module::Failed(int result, const std::string &message) {
    if (LineFailed(result) && present_) {
        // The module stopped answering: the console says so and opens it again when it can.
        present_ = false;
        Publish();
    }
    return Failure(CodeOf(result), message, result);
}

bool Module::Used(int page) const {
    return std::binary_search(used_.begin(), used_.end(), page);
}

int Module::WaitForFinger(const std::string &stage) {
    events_.Stage(stage);
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (Cancelled()) return KRT_ERR_CANCELLED;
        const int r = KRTGetImage(session_.handle(), session_.address());
        if (r == KRT_OK || r == KRT_ERR_CANCELLED) return r;
        if (r != kNoFinger && !PoorImage(r)) return r;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_))
            return kNoFinger;
        for (int waited = 0; waited < kPollMs && !Cancelled(); waited += 10) sys::SleepMs(10);
    }
}

int Module::WaitForLift() {
    events_.Stage("lift");
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (Cancelled()) return KRT_ERR_CANCELLED;
        const int r = KRTGetImage(session_.handle(), session_.address());
        if (r == kNoFinger) return KRT_OK;
        if (r < 0) return r;
        if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(timeout_))
            return kNoFinger;
        for (int waited = 0; waited < kPollMs && !Cancelled(); waited += 10) sys::SleepMs(10);
    }
}

bool Module::RefreshLibrary(json &error) {
    Outcome out;
    int blocks = 0;  // the index table's pages: whole blocks of 256
    if (!session_.UsedPages(used_, blocks, out)) {
        error = Failed(KRT_ERR_RECEIVE, out.message);
        return false;
    }
    // The library's own size, found once: the index table rounds it up to whole blocks.
    if (librarySize_ == 0) {
        librarySize_ = blocks;  // the search narrows it from the index table's bound
        if (!session_.LibrarySize(librarySize_, out)) librarySize_ = blocks;
    }
    capacity_ = std::min(blocks, librarySize_);
    KRTGetCharLen(&templateLength_);
    Publish();
    return true;
}

json Module::Status() {
    KRTGetCharLen(&templateLength_);
    json status = {{"module", present_ ? "present" : "gone"},
                   {"port", session_.target().path.empty() ? link_.port : session_.target().path},
                   {"baud", session_.baud() * 9600},
                   {"codeSet", session_.codeOffset() == 0 ? "base" : "plus30"},
                   {"templates", used_.size()},
                   {"capacity", capacity_},
                   {"templateLength", templateLength_},
                   {"settings",
                    {{"baud", session_.baud()},
                     {"packetSize", link_.packetSize},
                     {"security", security_ == 0 ? json(nullptr) : json(security_)}}}};
    return status;
}

json Module::Capture() {
    if (const int r = WaitForFinger("place"); r != KRT_OK) return Failed(r, "no image");
    int width = 0;
    int height = 0;
    KRTGetIMGLen(&width, &height);
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height);
    int size = 0;
    events_.Stage("upload");
    if (const int r = KRTUpImage(session_.handle(), session_.address(), pixels.data(), &size);
        r != KRT_OK)
        return Failed(r, "image upload failed");
    std::vector<unsigned char> png;
    std::string error;
    if (!EncodeGreyPng(pixels.data(), width, height, png, error))
        return Failure("file", error, KRT_ERR_FILE_CREATE);
    std::lock_guard<std::mutex> lock(imageMutex_);
    png_.assign(png.begin(), png.end());
    ++imageId_;
    return {{"ok", true},
            {"image", "/api/image/" + std::to_string(imageId_) + ".png"},
            {"width", width},
            {"height", height}};
}

bool Module::Image(int id, std::string &png) {
    std::lock_guard<std::mutex> lock(imageMutex_);
    if (png_.empty() || id != imageId_) return false;
    png = png_;
    return true;
}

json Module::Enroll(int page, bool replace) {
    if (page >= capacity_) return Failed(kBeyondLibrary, "page beyond the library");
    // As the command line: an occupied page is replaced only when the user said so.
    if (Used(page) && !replace)
        return Failure("page_occupied",
                       "page " + std::to_string(page) + " holds a template; replace it?");
    const std::uint32_t a = session_.address();
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failed(r, "no image");
    if (int r = KRTGenChar(session_.handle(), a, 1); r != KRT_OK) return Failed(r, "no features");
    if (int r = WaitForLift(); r != KRT_OK) return Failed(r, "the finger was not lifted");
    if (int r = WaitForFinger("place-again"); r != KRT_OK) return Failed(r, "no image");
    if (int r = KRTGenChar(session_.handle(), a, 2); r != KRT_OK) return Failed(r, "no features");
    if (int r = KRTRegModule(session_.handle(), a); r != KRT_OK)
        return Failed(r, "the two captures do not make one template");
    if (int r = KRTStoreChar(session_.handle(), a, 1, page); r != KRT_OK)
        return Failed(r, "cannot store the template");
    json error;
    if (!RefreshLibrary(error)) return error;
    return {{"ok", true}, {"page", page}};
}

json Module::Identify() {
    if (used_.empty()) return Failure("library_empty", "the library is empty");
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failed(r, "no image");
    if (int r = KRTGenChar(session_.handle(), session_.address(), 1); r != KRT_OK)
        return Failed(r, "no features");
    int page = -1;
    int score = 0;
    const int r = KRTSearch(session_.handle(), session_.address(), 1, 0,
                            std::min(capacity_, kMaxPage), &page, &score);
    if (r == kNoMatch) return {{"ok", true}, {"matched", false}};
    if (r != KRT_OK) return Failed(r, "search failed");
    return {{"ok", true}, {"matched", true}, {"page", page}, {"score", score}};
}

json Module::Verify(int page) {
    if (page >= capacity_) return Failed(kBeyondLibrary, "page beyond the library");
    if (!Used(page)) return Failure("page_empty", "the page holds no template");
    if (int r = KRTLoadChar(session_.handle(), session_.address(), 2, page); r != KRT_OK)
        return Failed(r, "cannot load the page");
    if (int r = WaitForFinger("place"); r != KRT_OK) return Failed(r, "no image");
    if (int r = KRTGenChar(session_.handle(), session_.address(), 1); r != KRT_OK)
        return Failed(r, "no features");
    int score = 0;
    const int r = KRTMatch(session_.handle(), session_.address(), &score);
    if (r != KRT_OK && r != 8) return Failed(r, "match failed");
    return {{"ok", true}, {"matched", r == KRT_OK}, {"page", page}, {"score", score}};
}

json Module::Delete(int page) {
    if (page >= capacity_) return Failed(kBeyondLibrary, "page beyond the library");
    if (!Used(page)) return Failure("page_empty", "the page holds no template");
    if (int r = KRTDelChar(session_.handle(), session_.address(), page, 1); r != KRT_OK)
        return Failed(r, "cannot delete the page");
    json error;
    if (!RefreshLibrary(error)) return error;
    return {{"ok", true}, {"page", page}};
}

json Module::Library() {
    json error;
    if (!RefreshLibrary(error)) return error;
    return {{"ok", true}, {"capacity", capacity_}, {"used", used_}};
}

json Module::Settings(const json &request) {
    const std::uint32_t a = session_.address();
    json changed = json::object();
    if (request.contains("security") && request["security"].get<int>() != security_) {
        const int level = request["security"].get<int>();
        if (int r = KRTSetSecurLevel(session_.handle(), a, level); r != KRT_OK)
            return Failed(r, "cannot set the security level");
        security_ = level;
        changed["security"] = level;
    }
    if (request.contains("packetSize") && request["packetSize"].get<int>() != link_.packetSize) {
        const int code = request["packetSize"].get<int>();
        if (int r = KRTSetPacketSize(session_.handle(), a, code); r != KRT_OK)
            return Failed(r, "cannot set the packet size");
        link_.packetSize = code;
        changed["packetSize"] = code;
    }
    if (request.contains("baud") && request["baud"].get<int>() != session_.baud()) {
        const int multiplier = request["baud"].get<int>();
        if (int r = KRTSetBaud(session_.handle(), a, multiplier); r != KRT_OK)
            return Failed(r, "cannot set the baud rate");
        // The module answers at its new rate from now on: open it again at that rate.
        link_.baud = multiplier;
        changed["baud"] = multiplier;
        if (!Reopen()) {
            Publish();
            return Failure("no_module", "the module does not answer at the new rate");
        }
    }
    Publish();
    return {{"ok", true}, {"changed", changed}};
}

bool Module::Template(int page, std::vector<unsigned char> &data, json &error) {
    if (int r = KRTLoadChar(session_.handle(), session_.address(), 1, page); r != KRT_OK) {
        error = Failed(r, "cannot load the page");
        return false;
    }
    int length = 0;
    KRTGetCharLen(&length);
    data.assign(static_cast<std::size_t>(std::clamp(length, 1, kMaxTemplateBytes)), 0);
    int received = 0;
    if (int r = KRTUpChar(session_.handle(), session_.address(), 1, data.data(), &received);
        r != KRT_OK) {
        error = Failed(r, "cannot upload the page");
        return false;
    }
    if (received > 0 && static_cast<std::size_t>(received) < data.size())
        data.resize(static_cast<std::size_t>(received));
    return true;
}

bool Module::Backup(std::vector<unsigned char> &archive, json &error) {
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
        if (Cancelled()) {
            error = Failure("cancelled", "cancelled", KRT_ERR_CANCELLED);
            return false;
        }
        std::vector<unsigned char> data;
        if (!Template(used_[i], data, error)) return false;
        // The entry records the bytes the module sent, which may be fewer than the template
        // length: restore writes back exactly these.
        ManifestEntry entry;
        entry.page = used_[i];
        entry.size = static_cast<int>(data.size());
        entry.crc = Crc32(data.data(), data.size());
        entry.date = sys::UtcTimestamp();
        entry.file = PageFileName(used_[i]);
        manifest.entries.push_back(entry);
        members.push_back({entry.file, std::move(data)});
        events_.Progress(static_cast<int>(i + 1), static_cast<int>(used_.size()));
    }
    manifest.complete = true;
    const std::string text = ManifestText(manifest);
    members.insert(members.begin(),
                   TarMember{kManifestName, std::vector<unsigned char>(text.begin(), text.end())});
    archive = WriteTar(members);
    return true;
}

json Module::Restore(const std::string &body, bool replace) {
    std::vector<TarMember> members;
    std::string problem;
    if (!ReadTar(reinterpret_cast<const unsigned char *>(body.data()), body.size(), kMaxPages + 1,
                 members, problem))
        return Failure("bad_archive", "not a backup archive: " + problem, KRT_ERR_FILE_SIZE);
    const auto manifestFile = std::find_if(
        members.begin(), members.end(), [](const TarMember &m) { return m.name == kManifestName; });
    if (manifestFile == members.end())
        return Failure("bad_archive", "the archive holds no manifest", KRT_ERR_FILE_OPEN);
    Manifest manifest;
    if (!ParseManifest(std::string(manifestFile->data.begin(), manifestFile->data.end()), manifest,
                       problem))
        return Failure("bad_archive", "the manifest is unusable: " + problem, KRT_ERR_FILE_OPEN);
    // Every file is checked before anything reaches the module.
    std::vector<const std::vector<unsigned char> *> data;
    for (const ManifestEntry &e : manifest.entries) {
        const auto found = std::find_if(members.begin(), members.end(),
                                        [&](const TarMember &m) { return m.name == e.file; });
        if (found == members.end() || found->data.size() != static_cast<std::size_t>(e.size) ||
            e.size > manifest.templateLength ||
            Crc32(found->data.data(), found->data.size()) != e.crc)
            return Failure("bad_archive",
                           e.file +
                               " is missing, or its size or checksum differs from the "
                               "manifest",
                           KRT_ERR_FILE_SIZE);
        data.push_back(&found->data);
    }
    json error;
    if (!RefreshLibrary(error)) return error;
    for (const ManifestEntry &e : manifest.entries)
        if (e.page >= capacity_)
            return Failure("page_beyond_library",
                           "page " + std::to_string(e.page) + " is beyond the library",
                           kBeyondLibrary);
    // The templates go down at the backup's length; the console's own length (that of its
    // later backups and downloads) is put back afterwards.
    struct KeepLength {
        int length = 0;
        KeepLength() { KRTGetCharLen(&length); }
        ~KeepLength() { KRTSetCharLen(length); }
    } keep;
    KRTSetCharLen(manifest.templateLength);
    std::vector<int> restored;
    std::vector<int> skipped;
    for (std::size_t i = 0; i < manifest.entries.size(); ++i) {
        const int page = manifest.entries[i].page;
        if (Cancelled()) return Failure("cancelled", "cancelled", KRT_ERR_CANCELLED);
        if (Used(page) && !replace) {
            skipped.push_back(page);
            continue;
        }
        const std::vector<unsigned char> &bytes = *data[i];
        if (int r = KRTDownChar(session_.handle(), session_.address(), 1, bytes.data(),
                                static_cast<int>(bytes.size()));
            r != KRT_OK)
            return Failed(r, "cannot download page " + std::to_string(page));
        if (int r = KRTStoreChar(session_.handle(), session_.address(), 1, page); r != KRT_OK)
            return Failed(r, "cannot store page " + std::to_string(page));
        restored.push_back(page);
        events_.Progress(static_cast<int>(i + 1), static_cast<int>(manifest.entries.size()));
    }
    RefreshLibrary(error);
    return {{"ok", true}, {"restored", restored}, {"skipped", skipped}};
}

}  // namespace krt::cli::console
