// SPDX-License-Identifier: MIT
// sync: several modules made to hold the same templates as one module or a backup directory.
// The source is read once; then every target has a thread of its own, which reads each of
// its pages that the source holds and writes (and reads back) only those that differ or are
// missing. Pages that only a target holds are kept unless --exact asks to delete them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "commands.h"
#include "session/manifest.h"
#include "session/templates.h"
#include "system/system.h"

namespace krt::cli {
namespace {

struct SyncOptions {
    std::string from;    // a port, or a backup directory
    LinkOptions source;  // --from-baud, --from-password; the port is `from`
    std::vector<std::string> to;
    LinkOptions targets;  // --baud, --password, --address, --packet-size of every target
    bool exact = false;
    int charLen = 0;  // 0: the library's setting
};

struct SourcePage {
    int page = 0;
    std::vector<unsigned char> data;
};

struct Source {
    bool backup = false;
    bool complete = true;           // a backup that lists every page of its module
    std::vector<SourcePage> pages;  // ascending
    std::vector<int> unreadable;    // pages of a backup whose files fail their checks
    Outcome failure;                // the first of those failures
};

// What one target ended with.
struct TargetResult {
    std::string port;
    int status = kExitOk;
    std::string message;  // the first failure
    int result = 0;       // and the library's result behind it
    std::vector<int> copied, unchanged, extra, deleted, failed;
};

std::string Interruption() {
    return L("interrupted", "已中断");
}

// The handles of the targets, cancelled together on Ctrl-C: the system layer watches only a
// few handles, and a sync may have more targets than that.
class OpenHandles {
public:
    void Add(DeviceHandle *handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        handles_.push_back(handle);
    }
    void Remove(DeviceHandle *handle) {
        const std::lock_guard<std::mutex> lock(mutex_);
        handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
    }
    // A cancel ends only the call in progress; the watcher repeats it until every target has
    // stopped, so a call begun just after one is ended too.
    void CancelAll() {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (DeviceHandle *h : handles_) KRTCancel(h);
    }

private:
    std::mutex mutex_;
    std::vector<DeviceHandle *> handles_;
};

// Messages of the targets' threads, one whole line at a time.
class Reporter {
public:
    explicit Reporter(const Globals &g) : globals_(g) {}
    void Line(const std::string &text) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Tell(globals_, text + "\n");
    }
    bool verbose() const { return globals_.verbose > 0; }

private:
    const Globals &globals_;
    std::mutex mutex_;
};

// A page's failure on a target: the first one names the cause; a lost link or Ctrl-C ends
// the target's run (true).
bool PageFailed(TargetResult &r, int page, const Outcome &failure) {
    r.failed.push_back(page);
    if (r.status == kExitOk) {
        r.status = failure.status;
        r.message = failure.message;
        r.result = failure.result;
    }
    return failure.status == kExitNoModule || failure.status == kExitInterrupted;
}

struct TargetContext {
    const Source &source;
    bool exact;
    std::mutex &openLock;
    OpenHandles &handles;
    Reporter &reporter;
};

void SyncTarget(const TargetContext &c, const LinkOptions &link, TargetResult &r) {
    const auto allFailed = [&](const Outcome &why) {
        for (const auto &p : c.source.pages) r.failed.push_back(p.page);
        r.status = why.status;
        r.message = why.message;
        r.result = why.result;
    };
    Session s;
    Outcome out;
    bool opened = false;
    {
        // The port name of the slot and the open password are the library's process-wide
        // settings: one open at a time.
        const std::lock_guard<std::mutex> lock(c.openLock);
        if (sys::Interrupted()) {
            out.status = kExitInterrupted;
            out.message = Interruption();
        } else {
            opened = s.Open(link, out);
        }
    }
    if (!opened) {
        allFailed(out);
        return;
    }
    c.handles.Add(s.handle());
    struct Forget {
        OpenHandles &handles;
        Session &session;
        ~Forget() {
            handles.Remove(session.handle());
            session.Close();
        }
    } forget{c.handles, s};
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out) || !s.LibrarySize(capacity, out)) {
        allFailed(out);
        return;
    }
    std::vector<int> inSource;
    for (const auto &p : c.source.pages) inSource.push_back(p.page);
    inSource.insert(inSource.end(), c.source.unreadable.begin(), c.source.unreadable.end());
    std::sort(inSource.begin(), inSource.end());
    for (int page : used)
        if (!HasPage(inSource, page)) r.extra.push_back(page);
    if (!c.reporter.verbose() && !c.source.pages.empty())
        c.reporter.Line(Sub(L("{0}: comparing {1} pages", "{0}：正在比较 {1} 页"),
                            {r.port, std::to_string(c.source.pages.size())}));
    bool stopped = false;
    for (std::size_t i = 0; i < c.source.pages.size() && !stopped; ++i) {
        const SourcePage &p = c.source.pages[i];
        Outcome step;
        if (sys::Interrupted()) {
            step.status = kExitInterrupted;
            step.message = Interruption();
            for (std::size_t j = i; j < c.source.pages.size(); ++j)
                PageFailed(r, c.source.pages[j].page, step);
            break;
        }
        if (p.page >= capacity) {
            step.status = kExitRefused;
            step.result = kBeyondLibrary;
            step.message = Sub(L("page {0} is beyond the library of this module ({1} pages)",
                                 "页 {0} 超出该模块的指纹库（共 {1} 页）"),
                               {std::to_string(p.page), std::to_string(capacity)});
            PageFailed(r, p.page, step);
            continue;
        }
        // Compared by content: a page that holds the same bytes is left alone.
        if (HasPage(used, p.page)) {
            std::vector<unsigned char> current;
            if (!Upload(s, p.page, 2, current, step)) {
                stopped = PageFailed(r, p.page, step);
                continue;
            }
            if (current == p.data) {
                r.unchanged.push_back(p.page);
                continue;
            }
        }
        if (!Download(s, p.page, p.data, step)) {
            stopped = PageFailed(r, p.page, step);
            continue;
        }
        r.copied.push_back(p.page);
        if (c.reporter.verbose())
            c.reporter.Line(Sub(L("{0}: copied page {1}", "{0}：已复制页 {1}"),
                                {r.port, std::to_string(p.page)}));
    }
    if (stopped) {
        // The rest was not reached.
        const int last = r.failed.back();
        for (const auto &p : c.source.pages)
            if (p.page > last) r.failed.push_back(p.page);
        return;
    }
    if (!c.exact || r.extra.empty() || sys::Interrupted()) return;
    // Consecutive pages go in one delete.
    for (std::size_t i = 0; i < r.extra.size();) {
        std::size_t j = i + 1;
        while (j < r.extra.size() && r.extra[j] == r.extra[j - 1] + 1) ++j;
        const int first = r.extra[i];
        const int count = static_cast<int>(j - i);
        Outcome step;
        if (sys::Interrupted()) {
            step.status = kExitInterrupted;
            step.message = Interruption();
        } else if (const int code = KRTDelChar(s.handle(), s.address(), first, count);
                   code != KRT_OK) {
            Fail(step, code,
                 Sub(L("cannot delete pages {0}", "无法删除页 {0}"),
                     {PageRanges(
                         std::vector<int>(r.extra.begin() + static_cast<std::ptrdiff_t>(i),
                                          r.extra.begin() + static_cast<std::ptrdiff_t>(j)))}));
        }
        if (step.status != kExitOk) {
            if (r.status == kExitOk) {
                r.status = step.status;
                r.message = step.message;
                r.result = step.result;
            }
            return;
        }
        r.deleted.insert(r.deleted.end(), r.extra.begin() + static_cast<std::ptrdiff_t>(i),
                         r.extra.begin() + static_cast<std::ptrdiff_t>(j));
        i = j;
    }
}

// Reads every template of a source module; false with the failure in `out`, before any
// target is touched (a partial source would make --exact delete what it missed).
bool ReadModule(const SyncOptions &o, Source &source, Outcome &out) {
    if (o.charLen > 0) KRTSetCharLen(o.charLen);
    LinkOptions link = o.source;
    link.port = o.from;
    if (link.baud == 0) link.baud = o.targets.baud;
    if (link.passwords.empty()) link.passwords = o.targets.passwords;
    link.address = o.targets.address;
    link.packetSize = o.targets.packetSize;
    Session s;
    if (!s.Open(link, out)) return false;
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out)) return false;
    for (int page : used) {
        if (sys::Interrupted()) {
            out.status = kExitInterrupted;
            out.message = Interruption();
            return false;
        }
        SourcePage p{page, {}};
        if (!Upload(s, page, 1, p.data, out)) return false;
        source.pages.push_back(std::move(p));
    }
    return true;
}

// Reads the templates of a backup directory, checking each file as restore does; files that
// fail are left out (and their pages left alone on the targets).
bool ReadBackup(const SyncOptions &o, Source &source, Outcome &out) {
    source.backup = true;
    Manifest m;
    std::string error;
    if (!LoadManifest(o.from, m, error)) {
        out.status = kExitFile;
        out.message = Sub(L("cannot read the backup in {0}: {1}", "无法读取 {0} 中的备份：{1}"),
                          {o.from, error});
        return false;
    }
    source.complete = m.complete;
    if (!m.complete && o.exact) {
        out.status = kExitFile;
        out.message = Sub(L("the backup in {0} is incomplete: --exact would delete the pages it "
                            "lacks, so it is refused",
                            "{0} 中的备份不完整：--exact 会删除备份中缺少的页，因此不执行"),
                          {o.from});
        return false;
    }
    if (!m.complete)
        Warn(L("the backup is incomplete: syncing the pages it holds",
               "备份不完整：只同步其中已有的页"));
    if (m.templateLength < 1 || m.templateLength > kMaxTemplateBytes) {
        out.status = kExitFile;
        out.message = Sub(L("the backup in {0} gives no usable template length",
                            "{0} 中的备份没有可用的模板长度"),
                          {o.from});
        return false;
    }
    KRTSetCharLen(m.templateLength);
    for (const auto &e : m.entries) {
        SourcePage p{e.page, {}};
        Outcome step;
        if (e.size < 1 || e.size > m.templateLength) {
            step.status = kExitFile;
            step.message =
                Sub(L("{0} holds {1} bytes, more than the backup's templates ({2} bytes)",
                      "{0} 有 {1} 字节，超过该备份的模板长度（{2} 字节）"),
                    {JoinPath(o.from, e.file), std::to_string(e.size),
                     std::to_string(m.templateLength)});
        } else {
            ReadTemplateFile(o.from, e, p.data, step);
        }
        if (step.status != kExitOk) {
            source.unreadable.push_back(e.page);
            if (source.failure.status == kExitOk) source.failure = step;
            continue;
        }
        source.pages.push_back(std::move(p));
    }
    const auto byPage = [](const SourcePage &a, const SourcePage &b) { return a.page < b.page; };
    std::sort(source.pages.begin(), source.pages.end(), byPage);
    std::sort(source.unreadable.begin(), source.unreadable.end());
    return true;
}

// The name a port is compared by: a path that exists, with its links followed.
std::string PortKey(const std::string &port) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::canonical(port, error);
    return error ? port : canonical.string();
}

std::string Ranges(const std::vector<int> &pages) {
    return pages.empty() ? std::string("-") : PageRanges(pages);
}

std::string TargetLine(const TargetResult &r, bool exact) {
    std::string text =
        Sub(L("{0}: copied {1} ({2}), unchanged {3}", "{0}：复制 {1} 页（{2}），未变 {3} 页"),
            {r.port, std::to_string(r.copied.size()), Ranges(r.copied),
             std::to_string(r.unchanged.size())});
    if (!r.deleted.empty())
        text += Sub(L("; deleted {0}", "；已删除 {0}"), {PageRanges(r.deleted)});
    std::vector<int> kept;
    for (int page : r.extra)
        if (!HasPage(r.deleted, page)) kept.push_back(page);
    if (!kept.empty())
        text += exact ? Sub(L("; not in the source, still there: {0}", "；源中没有、仍保留：{0}"),
                            {PageRanges(kept)})
                      : Sub(L("; not in the source, kept: {0} (--exact deletes them)",
                              "；源中没有、已保留：{0}（--exact 可删除）"),
                            {PageRanges(kept)});
    if (!r.failed.empty()) text += Sub(L("; failed {0}", "；失败 {0}"), {PageRanges(r.failed)});
    if (r.status != kExitOk) text += ": " + r.message;
    return text;
}

Outcome RunSync(const Globals &g, const SyncOptions &o) {
    Outcome out;
    out.json.Add("command", "sync").Add("from", o.from).Add("exact", o.exact);
    out.status = kExitUsage;
    if (o.from.empty()) {
        out.message = L("--from needs a port or a backup directory", "--from 需要端口或备份目录");
        return out;
    }
    std::error_code error;
    const bool backup = std::filesystem::is_directory(o.from, error);
    if (backup && o.charLen > 0) {
        out.message = L("--char-len is for a source module: a backup gives its own template length",
                        "--char-len 只用于源模块：备份自带模板长度");
        return out;
    }
    // Two threads on one module would undo each other's work.
    std::vector<std::string> keys;
    if (!backup) keys.push_back(PortKey(o.from));
    for (const auto &port : o.to) {
        const std::string key = PortKey(port);
        if (port.empty() || std::find(keys.begin(), keys.end(), key) != keys.end()) {
            out.message = port.empty()
                              ? L("--to needs a port", "--to 需要端口")
                              : Sub(L("{0} is named twice: each module once, as source or target",
                                      "{0} 出现了两次：每个模块只能作为源或目标出现一次"),
                                    {port});
            return out;
        }
        keys.push_back(key);
    }
    out.status = kExitOk;
    out.json.Add("source", backup ? "backup" : "module");
    Source source;
    if (!(backup ? ReadBackup(o, source, out) : ReadModule(o, source, out))) return out;
    std::vector<int> sourcePages;
    for (const auto &p : source.pages) sourcePages.push_back(p.page);
    out.json.Add("pages", sourcePages);
    if (backup)
        out.json.Add("complete_backup", source.complete).Add("unreadable", source.unreadable);

    std::vector<TargetResult> results(o.to.size());
    std::mutex openLock;
    OpenHandles handles;
    Reporter reporter(g);
    const TargetContext context{source, o.exact, openLock, handles, reporter};
    {
        std::mutex doneLock;
        std::condition_variable doneSignal;
        bool done = false;
        std::thread watcher([&] {
            std::unique_lock<std::mutex> lock(doneLock);
            while (!doneSignal.wait_for(lock, std::chrono::milliseconds(20), [&] { return done; }))
                if (sys::Interrupted()) handles.CancelAll();
        });
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < o.to.size(); ++i) {
            results[i].port = o.to[i];
            LinkOptions link = o.targets;
            link.port = o.to[i];
            threads.emplace_back(
                [&context, link, &result = results[i]] { SyncTarget(context, link, result); });
        }
        for (auto &t : threads) t.join();
        {
            const std::lock_guard<std::mutex> lock(doneLock);
            done = true;
        }
        doneSignal.notify_all();
        watcher.join();
    }

    std::vector<Json> targets;
    std::string text = Sub(L("{0} {1} in the source: {2}", "源中有 {0} 个模板：{2}"),
                           {std::to_string(sourcePages.size()), TemplateWord(sourcePages.size()),
                            Ranges(sourcePages)});
    if (!source.unreadable.empty()) {
        text += "\n" + Sub(L("left alone, their files failed their checks: {0} ({1})",
                             "未处理，其文件未通过检查：{0}（{1}）"),
                           {PageRanges(source.unreadable), source.failure.message});
        out.status = source.failure.status;
    }
    int failures = 0;
    for (const auto &r : results) {
        Json t;
        t.Add("port", r.port)
            .Add("status", r.status)
            .Add("ok", r.status == kExitOk)
            .Add("copied", r.copied)
            .Add("unchanged", r.unchanged)
            .Add("extra", r.extra)
            .Add("deleted", r.deleted)
            .Add("failed", r.failed);
        if (r.status != kExitOk) {
            Outcome failure;
            failure.status = r.status;
            failure.message = r.message;
            failure.result = r.result;
            t.Add("error", ErrorJson(failure));
            ++failures;
            // The first target that failed gives the exit status.
            if (failures == 1) out.status = r.status;
        }
        targets.push_back(t);
        text += "\n" + TargetLine(r, o.exact);
    }
    out.json.Add("targets", targets).Add("failed_targets", failures);
    // After Ctrl-C every target names what it did not do; none of them failed as such.
    if (failures > 0 && !sys::Interrupted())
        text = Sub(L("{0} of {1} modules failed", "{1} 个模块中有 {0} 个失败"),
                   {std::to_string(failures), std::to_string(results.size())}) +
               "\n" + text;
    out.message = text;
    return out;
}

}  // namespace

void AddSync(CLI::App &app, const Globals &globals, Action &action) {
    auto o = std::make_shared<SyncOptions>();
    CLI::App *s = app.add_subcommand(
        "sync",
        "make modules (--to PORT, repeated) hold the templates of --from PORT or a backup DIR, "
        "in parallel, writing only pages that differ");
    s->add_option("--from", o->from,
                  "the source, only read: a module's port, or a backup directory")
        ->required();
    s->add_option("--from-baud", o->source.baud, "the source module's baud rate (default: --baud)")
        ->transform(BaudRate());
    s->add_option("--from-password", o->source.passwords,
                  "the source module's password, 8 hexadecimal digits (default: --password)")
        ->delimiter(',');
    s->add_option("--to", o->to,
                  "a target module's port; one --to per module, each on a thread of its own "
                  "(one that fails does not stop the others; the exit status is that of the first "
                  "that failed)")
        ->required();
    s->add_option("--baud", o->targets.baud,
                  "the targets' baud rate: 57600 (the default), 115200, ... or 1..12")
        ->envname("KRT_BAUD")
        ->transform(BaudRate());
    s->add_option("--password", o->targets.passwords,
                  "the targets' password, 8 hexadecimal digits (default 00000000; KRT_PASSWORD)")
        ->envname("KRT_PASSWORD")
        ->delimiter(',');
    s->add_option("--address", o->targets.address, "module address, 8 hexadecimal digits")
        ->capture_default_str();
    s->add_option("--packet-size", o->targets.packetSize, "data packets of 32 << N bytes, N = 0..3")
        ->check(CLI::Range(0, 3))
        ->capture_default_str();
    s->add_flag("--exact", o->exact,
                "also delete the pages of a target that the source does not hold (kept otherwise)");
    s->add_option("--char-len", o->charLen,
                  "template bytes of a source module (default: the library's, 512)")
        ->check(CLI::Range(1, kMaxTemplateBytes));
    // Before the tool's own footer (environment and exit statuses), which the command inherits.
    s->footer(std::string("\nEach target has a thread of its own; one that fails does not stop the "
                          "others, and the exit status is that of the first target that failed. "
                          "A page the target holds with the same bytes is not written; every "
                          "page written is read back and compared. Ctrl-C stops every target "
                          "between pages (status 130).\n") +
              s->get_footer());
    s->callback(
        [&action, &globals, o] { action = [&globals, o] { return RunSync(globals, *o); }; });
}

}  // namespace krt::cli
