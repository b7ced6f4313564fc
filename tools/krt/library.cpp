// SPDX-License-Identifier: MIT
// list, delete, info and set: the module's template library, its other contents and its
// settings (security level, packet size, baud rate).
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "commands.h"
#include "system.h"

namespace krt::cli {
namespace {

// The size of the buffer RunInfo hands to KRTReadInfo for one notepad page, shown there as 64
// hexadecimal digits.
inline constexpr int kNotepadBytes = 32;
// Modules have 16 notepad pages; a module with fewer refuses the first one it lacks.
inline constexpr int kNotepadPages = 16;
// Common modules send 4 random bytes; the buffer is the library's maximum, whatever is sent.
inline constexpr int kRandomShown = 4;

// Shared by list, delete, info and set. A command registers just the fields it reads, and the
// others keep their defaults. The value of `set` stays text because its meaning depends on the
// setting.
struct LibraryOptions {
    LinkOptions link;
    std::string pages;  // delete: PAGE or FROM-TO
    bool all = false;
    bool yes = false;
    std::string setting;  // set: security, packet-size or baud
    std::string value;
};

// The buffer ReadSettings gives KRTReadInfPage. The settings block, five bytes from offset 32,
// lies well within it.
inline constexpr int kInfoPageBytes = 512;
// Where an information page carries the module's settings: the library's size in pages
// (two bytes, high first), the security level, the packet-size code and the baud multiplier.
inline constexpr std::size_t kSettingsOffset = 32;

// The settings the module reports, or -1 for each it does not.
struct ModuleSettings {
    // Both fields are filled together or not at all, so a test of one also answers for the other.
    int security = -1;
    int packetCode = -1;
};

// The information page's layout is the module's own: its settings are taken from it only
// when the block there agrees with what the module answered otherwise (the library's size
// found by search, the rate it answers at) and each value is one a module can have, so that
// a page of another layout is never shown as settings.
ModuleSettings ReadSettings(Session &s, int capacity) {
    // Starts out as "not reported" and is returned that way when the read or a check fails. A
    // failed read is thus no error for `info`: the settings are just missing from its answer.
    ModuleSettings settings;
    unsigned char page[kInfoPageBytes] = {};
    if (KRTReadInfPage(s.handle(), s.address(), page) != KRT_OK) return settings;
    const unsigned char *block = page + kSettingsOffset;
    // High byte first: the bytes 3 and 232 give 3 * 256 + 232 = 1000 pages.
    const int pages = block[0] << 8 | block[1];
    const int security = block[2];
    const int code = block[3];
    const int baud = block[4];
    // One mismatch rejects the whole block. The bytes are unsigned, so the packet-size code needs
    // no lower bound. The baud byte is compared as a multiplier of 9600, the form s.baud() has: 12
    // stands for 115200.
    if (pages != capacity || security < 1 || security > 5 || code > 3 || baud != s.baud())
        return settings;
    settings.security = security;
    settings.packetCode = code;
    return settings;
}

// Reads the index table and sends no command that changes the module. An empty library is a normal
// answer here, shown as "-", unlike in delete or identify.
Outcome RunList(const Globals &, const LibraryOptions &o) {
    Outcome out;
    out.json.Add("command", "list");
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    int capacity = 0;
    // The order matters: LibrarySize is handed the capacity that UsedPages has just set, and the
    // value it leaves is the one reported.
    if (!s.UsedPages(used, capacity, out) || !s.LibrarySize(capacity, out)) return out;
    out.json.Add("capacity", capacity).Add("pages", used);
    // Sub fills the placeholders by number and not by position, so the Chinese text can leave out
    // {3}, the word for "template".
    out.message =
        Sub(L("{0} {3} in {1} pages: {2}", "{1} 页中有 {0} 个模板：{2}"),
            {std::to_string(used.size()), std::to_string(capacity),
             used.empty() ? std::string("-") : PageRanges(used), TemplateWord(used.size())});
    return out;
}

// The highest page number `delete` accepts on the command line. Whether the module has that page
// is for the module to say.
inline constexpr int kLastPage = 65535;

// A page number of `text` (digits only, as the user wrote it); false when it is none.
bool PageNumber(const std::string &text, long &page) {
    // Nine digits at most keep std::stol from overflowing even where long has 32 bits: 999999999
    // still fits. A number such as 70000 passes here and is refused by ParseRange, which can name
    // the real limit.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    page = std::stol(text);
    return true;
}

// "7" or "3-9" into first page and count; false with the reason in `error`.
bool ParseRange(const std::string &text, int &first, int &count, std::string &error) {
    // A leading minus is tested first, to give "-5" its own message. Split at the dash it would be
    // an empty page and 5, and the user would read that it is no range.
    long negative = 0;
    if (!text.empty() && text[0] == '-' && PageNumber(text.substr(1), negative)) {
        error = Sub(L("{0}: pages are numbered from 0", "{0}：页号从 0 开始"), {text});
        return false;
    }
    const auto dash = text.find('-');
    long from = 0;
    long to = 0;
    // Without a dash, substr(0, npos) is the whole text. Just the first dash splits, so for
    // "3-9-12" the second part is "9-12", which is no number and is refused.
    if (!PageNumber(text.substr(0, dash), from) ||
        (dash != std::string::npos && !PageNumber(text.substr(dash + 1), to))) {
        error = Sub(L("{0} is not a page or a range FROM-TO such as 3-9",
                      "{0} 不是页号，也不是 3-9 这样的范围"),
                    {text});
        return false;
    }
    // A single page is a range that ends where it starts: "7" gives first 7 and count 1.
    if (dash == std::string::npos) to = from;
    if (from > kLastPage || to > kLastPage) {
        error = Sub(L("{0}: pages go up to {1}", "{0}：页号最大为 {1}"),
                    {text, std::to_string(kLastPage)});
        return false;
    }
    if (to < from) {
        error = Sub(L("{0}: the range ends before it starts (write {1}-{2})",
                      "{0}：范围的终点在起点之前（应写作 {1}-{2}）"),
                    {text, std::to_string(to), std::to_string(from)});
        return false;
    }
    first = static_cast<int>(from);
    // Both ends belong to the range: 3-9 gives 9 - 3 + 1 = 7 pages. The limits checked above keep
    // the count at 65536 or less, so it fits an int.
    count = static_cast<int>(to - from + 1);
    return true;
}

// The user's answer to a question on standard error; an end of input, or Ctrl-C, is a no.
bool Confirm(const Globals &, const std::string &question) {
    // The answer must be one of the four accepted words exactly. An empty line, "Yes" or "y " with
    // a trailing space is taken as a no, so a doubtful answer changes nothing.
    sys::Write(stderr, question + L(" [y/N] ", " [y/N] "));
    std::string answer;
    if (!sys::ReadLine(answer)) {
        // No line was completed by the user, so the cursor still stands behind the question: the
        // line is ended before other output follows.
        sys::Write(stderr, "\n");
        return false;
    }
    return answer == "y" || answer == "Y" || answer == "yes" || answer == "是";
}

// Checks the arguments, finds which of the chosen pages hold a template, asks, and then deletes.
// The module is changed by a single command after the question, so a no or an earlier error leaves
// the library as it was.
Outcome RunDelete(const Globals &g, const LibraryOptions &o) {
    Outcome out;
    out.json.Add("command", "delete");
    int first = 0;
    int count = 0;
    std::string error;
    // Set in advance for the two argument checks below, which return without touching the module.
    // Once they have passed it is put back to kExitOk, since the code after them sets a status
    // just where something goes wrong.
    out.status = kExitUsage;
    // True when both or neither are given: --all with "7" compares true with true, and no argument
    // at all compares false with false. Exactly one of them gets past.
    if (o.all == !o.pages.empty()) {
        out.message = L("give PAGE, FROM-TO or --all (one of them)",
                        "请给出 PAGE、FROM-TO 或 --all（三者之一）");
        return out;
    }
    if (!o.all && !ParseRange(o.pages, first, count, error)) {
        out.message = error;
        return out;
    }
    out.status = kExitOk;
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out)) return out;
    std::vector<int> held;
    // The chosen pages that hold a template. The question, the message and the JSON list speak of
    // these, not of the whole range: 3-9 with templates on 4 and 8 asks about two.
    for (int page : used)
        if (o.all || (page >= first && page < first + count)) held.push_back(page);
    if (held.empty()) {
        // Nothing to delete: no question, and the user learns why.
        out.status = kExitNegative;
        out.json.Add("deleted", false);
        out.message = o.all        ? std::string(L("the library is empty: nothing deleted",
                                                   "指纹库为空：未删除任何模板"))
                      : count == 1 ? Sub(L("page {0} holds no template: nothing deleted",
                                           "页 {0} 没有模板：未删除任何模板"),
                                         {o.pages})
                                   : Sub(L("pages {0} hold no template: nothing deleted",
                                           "页 {0} 中没有模板：未删除任何模板"),
                                         {o.pages});
        return out;
    }
    const std::string what = o.all ? std::string(L("every template", "全部模板"))
                                   : Sub(L("pages {0}", "页 {0}"), {o.pages});
    const std::string question =
        Sub(L("Delete {0} ({1} {2}: {3})?", "删除{0}（{1} 个模板：{3}）？"),
            {what, std::to_string(held.size()), TemplateWord(held.size()), PageRanges(held)});
    // With --yes the question is skipped. A refusal is reported as a negative answer, "deleted":
    // false, and not as an error.
    if (!o.yes && !Confirm(g, question)) {
        out.status = kExitNegative;
        out.json.Add("deleted", false);
        out.message = L("nothing deleted", "未删除任何模板");
        return out;
    }
    // The range is passed as the user gave it, empty pages included, so one command is enough even
    // when the held pages are not adjacent. --all uses the module's own command to empty the
    // library.
    const int r = o.all ? KRTEmpty(s.handle(), s.address())
                        : KRTDelChar(s.handle(), s.address(), first, count);
    if (r != KRT_OK) {
        Fail(out, r, Sub(L("cannot delete {0}", "无法删除{0}"), {what}));
        return out;
    }
    out.json.Add("deleted", true).Add("pages", held);
    // With --all no range was parsed and both values would still be 0, so they are left out.
    if (!o.all) out.json.Add("first", first).Add("count", count);
    out.message = Sub(L("deleted {0} {1}: {2}", "已删除 {0} 个模板：{2}"),
                      {std::to_string(held.size()), TemplateWord(held.size()), PageRanges(held)});
    return out;
}

// Gathers everything before it prints: a failed count, index, notepad or random read ends the
// command with an error. Just the settings block may be missing without harm.
Outcome RunInfo(const Globals &, const LibraryOptions &o) {
    Outcome out;
    out.json.Add("command", "info");
    Session s;
    if (!s.Open(o.link, out)) return out;
    int count = 0;
    // The module's own count, asked for separately and not derived from the list of used pages.
    if (const int r = KRTTemplateNum(s.handle(), s.address(), &count); r != KRT_OK) {
        Fail(out, r, L("cannot count the templates", "无法读取模板数"));
        return out;
    }
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out) || !s.LibrarySize(capacity, out)) return out;
    std::vector<Json> notes;
    std::string noteLines;
    for (int page = 0; page < kNotepadPages; ++page) {
        unsigned char data[kNotepadBytes] = {};
        const int r = KRTReadInfo(s.handle(), s.address(), page, data);
        // A positive result is the module's refusal and ends the list normally, even at page 0,
        // which leaves the notepad empty. A negative one is no answer of that kind and fails the
        // command in the next test.
        if (r > 0) break;  // the module has no more pages
        if (r != KRT_OK) {
            Fail(out, r, L("cannot read the notepad", "无法读取记事本"));
            return out;
        }
        const std::string hex = Hex(data, sizeof data);
        notes.push_back(Json().Add("page", page).Add("data", hex));
        // Each entry starts with its own line break, so the text can follow "notepad:" directly.
        // One-digit page numbers get a second space, which keeps the data in one column.
        noteLines += "\n  " + std::to_string(page) + (page < 10 ? "  " : " ") + hex;
    }
    // The buffer has the library's maximum size because the call is not told how much room there
    // is. Just the first kRandomShown bytes go into the output.
    unsigned char random[KRT_RANDOM_DATA_MAX] = {};
    if (const int r = KRTGetRandomData(s.handle(), s.address(), random); r != KRT_OK) {
        Fail(out, r, L("cannot read random bytes", "无法读取随机数"));
        return out;
    }
    const std::string randomHex = Hex(random, kRandomShown);
    // Needs the capacity as LibrarySize left it: ReadSettings compares it with the size on the
    // information page and would reject the settings if the two differed.
    const ModuleSettings settings = ReadSettings(s, capacity);
    const std::string unknown = L("- (not reported by the module)", "-（模块未报告）");
    // s.baud() is a multiplier, so 6 is reported as 6 * 9600 = 57600.
    out.json.Add("templates", count)
        .Add("capacity", capacity)
        .Add("pages", used)
        .Add("code_set", s.codeOffset() == 0 ? "base" : "plus30")
        .Add("baud", s.baud() * 9600)
        .Add("notepad", notes)
        .Add("random", randomHex);
    // Settings the module does not report are left out of the JSON object.
    if (settings.security >= 0)
        out.json.Add("security", settings.security).Add("packet_size", 32 << settings.packetCode);
    // The numbers in the text follow the argument list and not the order on the screen. A new
    // value should be added at the end of the list, or the placeholders in both languages must be
    // renumbered. A packet-size code of 2 appears as 32 << 2 = 128 bytes.
    out.message = Sub(L("templates: {0} of {1}\nused pages: {2}\ncode set: {3}\n"
                        "baud: {6}\nsecurity level: {7}\npacket size: {8}\n"
                        "random bytes: {4}\nnotepad:{5}",
                        "模板：{0} / {1}\n已用页：{2}\n指令集：{3}\n波特率：{6}\n安全等级：{7}\n"
                        "数据包大小：{8}\n随机数：{4}\n记事本：{5}"),
                      {std::to_string(count), std::to_string(capacity),
                       used.empty() ? std::string("-") : PageRanges(used),
                       s.codeOffset() == 0 ? "base" : "plus30", randomHex, noteLines,
                       std::to_string(s.baud() * 9600),
                       settings.security < 0 ? unknown : std::to_string(settings.security),
                       settings.packetCode < 0 ? unknown
                                               : Sub(L("{0} bytes", "{0} 字节"),
                                                     {std::to_string(32 << settings.packetCode)})});
    return out;
}

// The value of `krt set SETTING VALUE` as the module takes it: the level 1..5, the packet-size
// code 0..3 of 32, 64, 128 or 256 bytes, the baud multiplier 1..12; false with the reason.
bool SettingValue(const LibraryOptions &o, int &value, std::string &error) {
    // A copy that is not const, because a CLI11 validator takes its text by reference and may
    // rewrite it. The error messages use o.value, which stays as the user typed it.
    std::string text = o.value;
    const bool digits = !text.empty() && text.size() <= 6 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    // Six digits at most keep std::stoi within range. Other text becomes -1, which matches neither
    // a security level nor a packet size and so ends in the error message of that setting.
    const int n = digits ? std::stoi(text) : -1;
    if (o.setting == "security") {
        value = n;
        if (n >= 1 && n <= 5) return true;
        error = Sub(L("security level {0}: 1 (most lenient) to 5 (strictest)",
                      "安全等级 {0}：1（最宽松）到 5（最严格）"),
                    {o.value});
        return false;
    }
    if (o.setting == "packet-size") {
        for (int code = 0; code <= 3; ++code)
            if (n == 32 << code) {
                value = code;
                return true;
            }
        error = Sub(L("packet size {0}: 32, 64, 128 or 256 bytes",
                      "数据包大小 {0}：32、64、128 或 256 字节"),
                    {o.value});
        return false;
    }
    // What remains is the baud rate, since the option's check admits just three settings. The
    // validator returns an empty string for a good value. The number is then read from `text` and
    // not from `n`, as the validator may have changed it, and must be the multiplier that RunSet
    // passes on.
    error = BaudRate()(text);
    if (!error.empty()) return false;
    value = std::stoi(text);
    return true;
}

// Changes one setting. The value is checked before the port is opened, so a wrong one does not
// reach the module. Security level and packet size need one command each, while a baud rate also
// needs a question and a new connection.
Outcome RunSet(const Globals &g, const LibraryOptions &o) {
    Outcome out;
    out.json.Add("command", "set").Add("setting", o.setting);
    int value = 0;
    std::string error;
    if (!SettingValue(o, value, error)) {
        out.status = kExitUsage;
        out.message = error;
        return out;
    }
    Session s;
    if (!s.Open(o.link, out)) return out;
    const std::uint32_t a = s.address();
    if (o.setting == "security") {
        if (const int r = KRTSetSecurLevel(s.handle(), a, value); r != KRT_OK) {
            Fail(out, r, L("cannot set the security level", "无法设置安全等级"));
            return out;
        }
        out.json.Add("security", value);
        out.message =
            Sub(L("security level set to {0}", "安全等级已设为 {0}"), {std::to_string(value)});
        return out;
    }
    if (o.setting == "packet-size") {
        if (const int r = KRTSetPacketSize(s.handle(), a, value); r != KRT_OK) {
            Fail(out, r, L("cannot set the packet size", "无法设置数据包大小"));
            return out;
        }
        // The module takes the code, the user sees bytes: code 3 is reported as 32 << 3 = 256.
        out.json.Add("packet_size", 32 << value);
        out.message = Sub(L("packet size set to {0} bytes", "数据包大小已设为 {0} 字节"),
                          {std::to_string(32 << value)});
        return out;
    }
    const std::string rate = std::to_string(value * 9600);
    out.json.Add("baud", value * 9600);
    // The module answers at its new rate alone from then on: asked first, as the console does.
    if (value != s.baud() && !o.yes &&
        !Confirm(g, Sub(L("Set the module's baud rate to {0}? From then on it answers at {0} "
                          "baud only: later commands need --baud {0} (or KRT_BAUD={0}).",
                          "将模块的波特率设为 {0}？此后模块只以 {0} 波特率应答：之后的命令需要 "
                          "--baud {0}（或 KRT_BAUD={0}）。"),
                        {rate}))) {
        out.status = kExitNegative;
        out.json.Add("changed", false);
        out.message = L("the baud rate is unchanged", "波特率未更改");
        return out;
    }
    // After success the open session still uses the old rate, so no further command may go through
    // it: it is closed and opened anew below.
    if (const int r = KRTSetBaud(s.handle(), a, value); r != KRT_OK) {
        Fail(out, r, L("cannot set the baud rate", "无法设置波特率"));
        return out;
    }
    // Opened again at the new rate: the module must answer there.
    LinkOptions again = o.link;
    // When the user named no port, the one the session actually used is filled in, so the second
    // opening goes to the same module. It has to be read before the session is closed.
    if (again.link == "com" && again.port.empty()) again.port = s.target().path;
    again.baud = value;
    // The port must be released before it is opened a second time, and the new rate takes effect
    // with the new opening.
    s.Close();
    // A separate outcome, so that the text and status of a failed opening do not mix with the
    // answer of this command, which has a message of its own for that case.
    Outcome reopened;
    if (!s.Open(again, reopened)) {
        out.status = kExitNoModule;
        // Still true although the command fails: the module accepted the rate, and a script must
        // know that the old one may no longer work.
        out.json.Add("changed", true);
        out.message = Sub(L("the module took the baud rate {0} but does not answer at it",
                            "模块接受了波特率 {0}，但不以该速率应答"),
                          {rate});
        return out;
    }
    out.json.Add("changed", true);
    out.message = Sub(L("baud rate set to {0}: the module answers at {0} baud (--baud {0})",
                        "波特率已设为 {0}：模块以 {0} 波特率应答（--baud {0}）"),
                      {rate});
    return out;
}

}  // namespace

// As with the finger commands, parsing just stores the chosen command in `action`. Each subcommand
// has its own options object, held by a shared pointer that the callback and the stored function
// copy, so it outlives this function.
void AddLibraryCommands(CLI::App &app, const Globals &globals, Action &action) {
    auto list = std::make_shared<LibraryOptions>();
    CLI::App *l = app.add_subcommand("list", "list the library pages that hold a template");
    list->link.AddTo(*l);
    l->callback([&action, &globals, list] {
        action = [&globals, list] { return RunList(globals, *list); };
    });

    auto del = std::make_shared<LibraryOptions>();
    CLI::App *d = app.add_subcommand("delete", "delete templates: PAGE, FROM-TO or --all");
    // Not marked as required, because --all can take its place. RunDelete checks that exactly one
    // of the two is given.
    d->add_option("PAGES", del->pages, "a page or a range FROM-TO");
    d->add_flag("--all", del->all, "empty the whole library");
    d->add_flag("-y,--yes", del->yes, "do not ask for confirmation");
    del->link.AddTo(*d);
    d->callback([&action, &globals, del] {
        action = [&globals, del] { return RunDelete(globals, *del); };
    });

    auto set = std::make_shared<LibraryOptions>();
    CLI::App *st = app.add_subcommand(
        "set",
        "change a setting of the module: security 1..5, packet-size 32|64|128|256, baud RATE "
        "(asked first: the module answers at the new rate only)");
    // The membership check limits SETTING to three words. SettingValue and RunSet rely on it: both
    // treat whatever is neither security nor packet-size as the baud rate, so a new setting needs
    // a branch in each of them.
    st->add_option("SETTING", set->setting, "security, packet-size or baud")
        ->required()
        ->check(CLI::IsMember({"security", "packet-size", "baud"}));
    st->add_option("VALUE", set->value, "the new value")->required();
    st->add_flag("-y,--yes", set->yes, "do not ask for confirmation of a new baud rate");
    set->link.AddTo(*st);
    st->callback(
        [&action, &globals, set] { action = [&globals, set] { return RunSet(globals, *set); }; });

    // Takes just the link options: the command has nothing to choose and reports all it can read.
    auto info = std::make_shared<LibraryOptions>();
    CLI::App *i = app.add_subcommand(
        "info",
        "template count, index table, rate, security level, packet size, notepad pages and "
        "random bytes of the module");
    info->link.AddTo(*i);
    i->callback([&action, &globals, info] {
        action = [&globals, info] { return RunInfo(globals, *info); };
    });
}

}  // namespace krt::cli
