// SPDX-License-Identifier: MIT
// backup, restore and copy: the module's templates to files and back, and module to module.
// Each template written is read back from the module and compared.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "commands.h"
#include "session/manifest.h"
#include "session/progress.h"
#include "session/templates.h"
#include "system/system.h"

namespace krt::cli {
namespace {

struct BackupOptions {
    LinkOptions link;
    LinkOptions to;  // copy: the second module
    std::string directory;
    bool force = false;
    int charLen = 0;  // 0: the library's setting
};

std::string PageText(int page) {
    return std::to_string(page);
}

bool Interrupted(Outcome &out) {
    if (!sys::Interrupted()) return false;
    out.status = kExitInterrupted;
    out.message = L("interrupted", "已中断");
    return true;
}

// The summary of a run over pages: done, and which are missing. The pattern takes the count,
// the word for it ("template" or "templates") and the pages.
void Summarise(Outcome &out, const char *doneEnglish, const char *doneChinese,
               const std::vector<int> &done, const std::vector<int> &missing,
               const std::vector<int> &skipped) {
    out.json.Add("pages", done).Add("missing", missing).Add("skipped", skipped);
    std::string text =
        Sub(L(doneEnglish, doneChinese), {std::to_string(done.size()), TemplateWord(done.size()),
                                          done.empty() ? std::string("-") : PageRanges(done)});
    if (!skipped.empty())
        text += "\n" + Sub(L("skipped (occupied, --force replaces): {0}",
                             "已跳过（页已占用，--force 可覆盖）：{0}"),
                           {PageRanges(skipped)});
    if (!missing.empty()) text += "\n" + Sub(L("missing: {0}", "缺少：{0}"), {PageRanges(missing)});
    out.message = out.message.empty() ? text : out.message + "\n" + text;
}

bool FileFailure(Outcome &out, const std::string &path, const std::string &reason) {
    out.status = kExitFile;
    out.message = Sub(L("cannot write {0}: {1}", "无法写入 {0}：{1}"), {path, reason});
    return false;
}

bool SaveManifestIn(const std::string &directory, const Manifest &m, Outcome &out) {
    const std::string path = JoinPath(directory, kManifestName);
    const std::string text = ManifestText(m);
    std::string error;
    return sys::WriteFileAtomically(path, text.data(), text.size(), error) ||
           FileFailure(out, path, error);
}

// A name that a backup directory holds: the manifest, template files and what an older krt
// left of an interrupted write.
bool BackupFileName(const std::string &name, const Manifest &m) {
    if (name == kManifestName || name == std::string(kManifestName) + ".tmp") return true;
    for (const auto &e : m.entries)
        if (name == e.file || name == e.file + ".tmp") return true;
    const bool page = name.rfind("page-", 0) == 0;
    const auto ends = [&name](const std::string &tail) {
        return name.size() >= tail.size() &&
               name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return page && (ends(".tpl") || ends(".tpl.tmp"));
}

// Where a backup goes: the directory, and whether a backup is there that a new one replaces.
struct BackupPlace {
    std::string directory;  // without a trailing separator; a link is followed
    std::string parent;
    std::string name;
    bool replaces = false;  // an earlier backup is in `directory`
};

// Checks the directory of a new backup: absent, empty, or (with --force) a backup that holds
// nothing but its own files, which a new backup may replace whole.
bool PlaceBackup(const BackupOptions &o, BackupPlace &place, Outcome &out) {
    namespace fs = std::filesystem;
    out.status = kExitFile;
    fs::path target = fs::path(o.directory).lexically_normal();
    if (!target.has_filename() && target.has_parent_path()) target = target.parent_path();
    std::error_code error;
    if (fs::is_symlink(target, error)) target = fs::canonical(target, error);
    place.directory = target.string();
    place.parent = target.parent_path().empty() ? "." : target.parent_path().string();
    place.name = target.filename().string();
    if (place.name.empty() || place.name == "." || place.name == "..") {
        place.directory = fs::absolute(target, error).lexically_normal().string();
        target = fs::path(place.directory);
        if (!target.has_filename()) target = target.parent_path();
        place.directory = target.string();
        place.parent = target.parent_path().string();
        place.name = target.filename().string();
    }
    const fs::file_status status = fs::status(target, error);
    if (!fs::exists(status)) return true;
    if (!fs::is_directory(status)) {
        out.message =
            Sub(L("{0} exists and is not a directory", "{0} 已存在且不是目录"), {place.directory});
        return false;
    }
    if (!fs::exists(target / kManifestName, error)) {
        if (fs::is_empty(target, error) && !error) return true;
        out.message = Sub(L("{0} holds files but no backup: give a new or empty directory",
                            "{0} 中有文件但不是备份：请指定新目录或空目录"),
                          {place.directory});
        return false;
    }
    if (!o.force) {
        out.message = Sub(
            L("{0} holds a backup already (--force replaces it)", "{0} 已有备份（--force 可替换）"),
            {place.directory});
        return false;
    }
    // The new backup takes the old one's place whole: nothing else may be lost with it.
    Manifest old;
    std::string ignored;
    LoadManifest(place.directory, old, ignored);
    std::vector<std::string> foreign;
    for (const auto &entry : fs::directory_iterator(target, error)) {
        const std::string name = entry.path().filename().string();
        if (!BackupFileName(name, old) || !entry.is_regular_file()) foreign.push_back(name);
    }
    if (!foreign.empty()) {
        std::string names;
        for (const auto &n : foreign) names += (names.empty() ? "" : ", ") + n;
        out.message = Sub(L("{0} holds files that are not part of its backup ({1}): move them "
                            "away or give another directory",
                            "{0} 中有不属于备份的文件（{1}）：请移走或指定其他目录"),
                          {place.directory, names});
        return false;
    }
    place.replaces = true;
    return true;
}

// A directory removed when the object goes, unless kept.
struct StagingDirectory {
    std::string path;
    ~StagingDirectory() {
        if (!path.empty()) sys::RemoveTree(path);
    }
};

Outcome RunBackup(const Globals &g, const BackupOptions &o) {
    Outcome out;
    out.json.Add("command", "backup").Add("directory", o.directory);
    if (o.charLen > 0) KRTSetCharLen(o.charLen);
    BackupPlace place;
    if (!PlaceBackup(o, place, out)) return out;
    // The new backup grows beside the old one and takes its place only when complete; making
    // it also proves the directory is writable before the module is asked for anything.
    StagingDirectory staging;
    std::string error;
    if (!sys::MakeTemporaryDirectory(place.parent, "." + place.name + ".krt-new-", staging.path,
                                     error)) {
        FileFailure(out, place.parent, error);
        staging.path.clear();
        return out;
    }
    out.status = kExitOk;
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    Manifest m;
    // The manifest's capacity is the library's size, not the index table's whole blocks.
    if (!s.UsedPages(used, m.capacity, out) || !s.LibrarySize(m.capacity, out)) return out;
    m.created = sys::UtcTimestamp();
    m.port = s.target().path;
    m.baud = s.baud();
    m.codeSet = s.codeOffset() == 0 ? "base" : "plus30";
    m.templateLength = TemplateLength();
    m.complete = used.empty();
    if (!SaveManifestIn(staging.path, m, out)) return out;
    std::vector<int> done;
    std::vector<int> missing;
    RunProgress progress(L("backup", "备份"), static_cast<long long>(used.size()), m.templateLength,
                         g.quiet, g.verbose > 0);
    for (std::size_t i = 0; i < used.size(); ++i) {
        const int page = used[i];
        std::vector<unsigned char> data;
        const auto stop = [&] {
            missing.assign(used.begin() + static_cast<std::ptrdiff_t>(i), used.end());
        };
        if (Interrupted(out) || !Upload(s, page, 1, data, out)) {
            stop();
            break;
        }
        ManifestEntry e{page, static_cast<int>(data.size()), Crc32(data.data(), data.size()),
                        sys::UtcTimestamp(), PageFileName(page)};
        const std::string path = JoinPath(staging.path, e.file);
        if (!sys::WriteFileAtomically(path, data.data(), data.size(), error)) {
            FileFailure(out, JoinPath(place.directory, e.file), error);
            stop();
            break;
        }
        m.entries.push_back(e);
        m.complete = i + 1 == used.size();
        if (!SaveManifestIn(staging.path, m, out)) {
            m.entries.pop_back();
            m.complete = false;
            // The manifest on disk still lists the pages before this one.
            stop();
            break;
        }
        done.push_back(page);
        progress.PageDone(Sub(L("saved page {0}", "已保存页 {0}"), {PageText(page)}));
    }
    s.Close();
    std::string note;
    if (m.complete) {
        const bool placed = place.replaces
                                ? sys::ExchangeDirectories(staging.path, place.directory, error)
                                : sys::RenamePath(staging.path, place.directory, error);
        if (!placed) {
            // Nothing is lost: the new backup stays where it was made.
            out.status = kExitFile;
            out.message = Sub(L("cannot put the new backup in place of {0} ({1}); it is in {2}",
                                "无法用新备份替换 {0}（{1}）；新备份在 {2}"),
                              {place.directory, error, staging.path});
            staging.path.clear();
            m.complete = false;
        } else if (!place.replaces) {
            staging.path.clear();
        }
        // When it replaced one, the staging path now holds the old backup, removed below.
    } else if (place.replaces) {
        note = Sub(L("the backup in {0} is kept as it was", "{0} 中原有的备份保持不变"),
                   {place.directory});
    } else if (!done.empty()) {
        // No backup was there: what was saved stays, as a backup marked incomplete.
        if (sys::RenamePath(staging.path, place.directory, error))
            staging.path.clear();
        else
            note =
                Sub(L("cannot keep the pages saved in {0}: {1}", "无法保存已备份的页到 {0}：{1}"),
                    {place.directory, error});
    }
    out.json.Add("complete", m.complete);
    Summarise(out, "backed up {0} {1}: {2}", "已备份 {0} 个模板：{2}", done, missing, {});
    if (!note.empty()) out.message += "\n" + note;
    return out;
}

Outcome RunRestore(const Globals &g, const BackupOptions &o) {
    Outcome out;
    out.json.Add("command", "restore").Add("directory", o.directory);
    Manifest m;
    std::string error;
    if (!LoadManifest(o.directory, m, error)) {
        out.status = kExitFile;
        out.message = Sub(L("cannot read the backup in {0}: {1}", "无法读取 {0} 中的备份：{1}"),
                          {o.directory, error});
        return out;
    }
    if (!m.complete)
        Warn(L("the backup is incomplete: restoring the pages it holds",
               "备份不完整：只恢复其中已有的页"));
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out) || !s.LibrarySize(capacity, out)) return out;
    KRTSetCharLen(m.templateLength);
    std::vector<int> done;
    std::vector<int> missing;
    std::vector<int> skipped;
    long long writes = 0;
    for (const auto &e : m.entries) writes += HasPage(used, e.page) && !o.force ? 0 : 1;
    // Each template is written, then read back.
    RunProgress progress(L("restore", "恢复"), 2 * writes, m.templateLength, g.quiet,
                         g.verbose > 0);
    for (std::size_t i = 0; i < m.entries.size(); ++i) {
        const ManifestEntry &e = m.entries[i];
        const auto rest = [&] {
            for (std::size_t j = i; j < m.entries.size(); ++j) missing.push_back(m.entries[j].page);
        };
        if (Interrupted(out)) {
            rest();
            break;
        }
        if (HasPage(used, e.page) && !o.force) {
            skipped.push_back(e.page);
            continue;
        }
        const std::string path = JoinPath(o.directory, e.file);
        if (e.size > m.templateLength) {
            // The module sends at most the template length: this file is none of its templates.
            out.status = kExitFile;
            out.message = Sub(L("{0} holds {1} bytes, more than the backup's templates ({2} bytes)",
                                "{0} 有 {1} 字节，超过该备份的模板长度（{2} 字节）"),
                              {path, std::to_string(e.size), std::to_string(m.templateLength)});
            missing.push_back(e.page);
            continue;
        }
        std::vector<unsigned char> data;
        if (!ReadTemplateFile(o.directory, e, data, out)) {
            missing.push_back(e.page);
            continue;  // the other files may be sound
        }
        if (e.page >= capacity || !Download(s, e.page, data, out)) {
            if (e.page >= capacity) {
                out.status = kExitRefused;
                out.message = Sub(L("page {0} is beyond the library of this module ({1} pages)",
                                    "页 {0} 超出该模块的指纹库（共 {1} 页）"),
                                  {PageText(e.page), std::to_string(capacity)});
                missing.push_back(e.page);
                continue;
            }
            rest();
            break;
        }
        done.push_back(e.page);
        progress.PageDone(Sub(L("restored page {0}", "已恢复页 {0}"), {PageText(e.page)}));
    }
    if (!skipped.empty() && out.status == kExitOk) out.status = kExitRefused;
    out.json.Add("complete_backup", m.complete);
    Summarise(out, "restored {0} {1}: {2}", "已恢复 {0} 个模板：{2}", done, missing, skipped);
    return out;
}

Outcome RunCopy(const Globals &g, const BackupOptions &o) {
    Outcome out;
    out.json.Add("command", "copy");
    if (o.charLen > 0) KRTSetCharLen(o.charLen);
    Session from;
    Session to;
    if (!from.Open(o.link, out, 16)) return out;
    if (!to.Open(o.to, out, 15)) return out;
    std::vector<int> pages;
    std::vector<int> targetUsed;
    int capacity = 0;
    int targetCapacity = 0;
    if (!from.UsedPages(pages, capacity, out) || !to.UsedPages(targetUsed, targetCapacity, out) ||
        !to.LibrarySize(targetCapacity, out))
        return out;
    std::vector<int> done;
    std::vector<int> missing;
    std::vector<int> skipped;
    long long copies = 0;
    for (int page : pages) copies += HasPage(targetUsed, page) && !o.force ? 0 : 1;
    // Each template is read, written, then read back.
    RunProgress progress(L("copy", "复制"), 3 * copies, TemplateLength(), g.quiet, g.verbose > 0);
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const int page = pages[i];
        if (HasPage(targetUsed, page) && !o.force) {
            skipped.push_back(page);
            continue;
        }
        std::vector<unsigned char> data;
        if (Interrupted(out) || page >= targetCapacity || !Upload(from, page, 1, data, out) ||
            !Download(to, page, data, out)) {
            if (page >= targetCapacity && out.status == kExitOk) {
                out.status = kExitRefused;
                out.message = Sub(L("page {0} is outside the library of the second module",
                                    "页 {0} 超出第二个模块的指纹库"),
                                  {PageText(page)});
            }
            missing.assign(pages.begin() + static_cast<std::ptrdiff_t>(i), pages.end());
            break;
        }
        done.push_back(page);
        progress.PageDone(Sub(L("copied page {0}", "已复制页 {0}"), {PageText(page)}));
    }
    if (!skipped.empty() && out.status == kExitOk) out.status = kExitRefused;
    Summarise(out, "copied {0} {1}: {2}", "已复制 {0} 个模板：{2}", done, missing, skipped);
    return out;
}

void AddCharLen(CLI::App &sub, BackupOptions &o) {
    sub.add_option("--char-len", o.charLen, "template bytes (default: the library's, 512)")
        ->check(CLI::Range(1, kMaxTemplateBytes));
}

}  // namespace

void AddBackupCommands(CLI::App &app, const Globals &globals, Action &action) {
    auto backup = std::make_shared<BackupOptions>();
    CLI::App *b = app.add_subcommand(
        "backup", "save every used page's template to DIR, one file a page, with a manifest");
    b->add_option("DIR", backup->directory, "the backup directory")->required();
    b->add_flag("--force", backup->force, "write over a backup already in DIR");
    AddCharLen(*b, *backup);
    backup->link.AddTo(*b);
    b->callback([&action, &globals, backup] {
        action = [&globals, backup] { return RunBackup(globals, *backup); };
    });

    auto restore = std::make_shared<BackupOptions>();
    CLI::App *r = app.add_subcommand(
        "restore", "write the templates of a backup in DIR back to their pages, verifying each");
    r->add_option("DIR", restore->directory, "the backup directory")->required();
    r->add_flag("--force", restore->force, "replace templates on occupied pages");
    restore->link.AddTo(*r);
    r->callback([&action, &globals, restore] {
        action = [&globals, restore] { return RunRestore(globals, *restore); };
    });

    auto copy = std::make_shared<BackupOptions>();
    CLI::App *c = app.add_subcommand("copy", "copy every template to a second module (--to PORT2)");
    c->add_flag("--force", copy->force, "replace templates on occupied pages of the second module");
    AddCharLen(*c, *copy);
    copy->link.AddTo(*c);
    copy->to.AddTo(*c, "--to");
    c->get_option("--to")->required();
    c->callback([&action, &globals, copy] {
        action = [&globals, copy] { return RunCopy(globals, *copy); };
    });
}

}  // namespace krt::cli
