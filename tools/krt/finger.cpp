// SPDX-License-Identifier: MIT
// enroll, identify and verify, and the waits for a finger that they share.
#include "finger.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "system.h"

namespace krt::cli {
namespace {

// KRTGetImage's result when nothing lies on the sensor. CaptureFinger goes on polling when it sees
// this code, while WaitForLift takes the same code as success.
inline constexpr int kNoFinger = 2;
// The pause between two image requests in both waits. Ctrl-C is looked at once a round, so a
// larger value would also make the program slower to stop.
inline constexpr int kPollMs = 100;

// Codes of an image the module could not use: the user tries again.
bool PoorImage(int code) {
    // CaptureFeatures asks for the finger again on these codes and ends the command on others.
    // Code 7, for example, leads to another placement, while 8 is reported as a failure.
    return (code >= 3 && code <= 7) || code == 21;
}

// The name krt-sim puts at the start of its information page.
inline constexpr char kSimulatorName[] = "krt-sim";

// Whether the module is the simulator, which `krt sim` drives with keys. Asked at most once a
// run, and only of a pseudo-terminal or a tcp:// port (where `krt sim` serves it), so that a
// module on an adapter never sees the extra command: the information page begins with the
// simulator's name.
bool IsSimulator(Session &session) {
    // -1 means not asked yet, 0 no and 1 yes. The answer is static, so it belongs to the run and
    // not to the session: whichever session asks first settles it for later ones.
    static int known = -1;
    if (known >= 0) return known == 1;
    // Set to no before any test, so that a port that is no candidate, a failed read and a page
    // without the name are all remembered as "not the simulator" and the question is not repeated.
    known = 0;
    const std::string &path = session.target().path;
    bool candidate = session.target().deviceType == DEVICE_COM && path.rfind("tcp://", 0) == 0;
#ifndef _WIN32
    // The path may be a symbolic link to the pseudo-terminal, so it is resolved before its prefix
    // is compared. The error_code overload reports a path that cannot be resolved in ec rather
    // than throwing, and such a path is no candidate.
    std::error_code ec;
    const std::string real = std::filesystem::canonical(path, ec).string();
    candidate = candidate || (!ec && real.rfind("/dev/pts/", 0) == 0);
#endif
    if (!candidate) return false;
    unsigned char page[512] = {};
    // The comparison leaves out the name's terminating zero, since the page may go on with other
    // bytes after the name. A failed read is not reported: it merely costs the user the hint.
    if (KRTReadInfPage(session.handle(), session.address(), page) == KRT_OK &&
        std::memcmp(page, kSimulatorName, sizeof kSimulatorName - 1) == 0)
        known = 1;
    return known == 1;
}

// Tells which key of the simulator's terminal does what the user was just asked to do.
void SimulatorHint(Session &session, const Globals &globals, bool place) {
    // Quiet is tested first, so a quiet run does not send the module the extra command for a hint
    // nobody would see.
    if (globals.quiet || !IsSimulator(session)) return;
    Tell(globals, place
                      ? L("(simulator: press 1..9 in the terminal of krt sim to place that finger)",
                          "（模拟器：在 krt sim 的终端中按 1..9 放上对应的手指）")
                      : L("(simulator: press 0 in the terminal of krt sim to lift the finger)",
                          "（模拟器：在 krt sim 的终端中按 0 抬起手指）"));
}

// The clock is read again at each call, and reaching the limit exactly counts as timed out: with
// 20000 ms, a wait begun at 5000 is over at 25000.
bool TimedOut(std::uint64_t start, int timeoutMs) {
    return sys::NowMs() - start >= static_cast<std::uint64_t>(timeoutMs);
}

// Fills in the outcome and returns false on every call, so that a wait can end with "return
// Interrupted(outcome)". NoFinger below works the same way.
bool Interrupted(Outcome &outcome) {
    outcome.status = kExitInterrupted;
    outcome.message = L("interrupted", "已中断");
    return false;
}

// The limit arrives in milliseconds and is shown in whole seconds, the unit of --timeout: 20000
// becomes 20.
bool NoFinger(Outcome &outcome, int timeoutMs) {
    outcome.status = kExitNoFinger;
    outcome.message = Sub(L("no finger on the sensor within {0} s (--timeout)",
                            "{0} 秒内传感器上没有手指（--timeout）"),
                          {std::to_string(timeoutMs / 1000)});
    return false;
}

// A page beyond the module's library: the message names the library's size.
void BeyondLibrary(Session &s, int page, Outcome &out) {
    // The list of used pages is not needed here. UsedPages is called for the size it gives, which
    // LibrarySize then takes and may change. If either call fails, the function returns with `out`
    // as that call left it, without the message about the page.
    std::vector<int> used;
    int size = 0;
    if (!s.UsedPages(used, size, out) || !s.LibrarySize(size, out)) return;
    out.status = kExitRefused;
    out.json.Add("code", kBeyondLibrary).Add("capacity", size);
    out.message =
        Sub(L("page {0} is beyond the library ({1} pages)", "页 {0} 超出指纹库（共 {1} 页）"),
            {std::to_string(page), std::to_string(size)});
}

// One type serves the three commands, though each registers just the options it uses: identify
// leaves page at -1, and force is read by enroll alone. The timeout is in seconds and is
// multiplied by 1000 before it reaches the waits.
struct FingerOptions {
    LinkOptions link;
    int timeout = 20;
    int page = -1;
    bool force = false;
};

// The options are bound by reference to the fields of `o`, so `o` must still exist when CLI11
// parses the command line. The range keeps the later conversion within an int: 3600 s is 3,600,000
// ms.
void AddCommonOptions(CLI::App &sub, FingerOptions &o) {
    o.link.AddTo(sub);
    sub.add_option("--timeout", o.timeout, "seconds to wait for each finger placement")
        ->check(CLI::Range(1, 3600))
        ->capture_default_str();
}

// Checks the page first, then captures the finger twice into buffers 1 and 2, merges them and
// stores the result. Nothing is written to the library before the last step, so a timeout, Ctrl-C
// or a failed merge leaves the page as it was.
Outcome RunEnroll(const Globals &g, const FingerOptions &o) {
    Outcome out;
    out.json.Add("command", "enroll").Add("page", o.page);
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out)) return out;
    // Loading the page is a probe for its number: just the code for a page beyond the library
    // matters, and an empty page passes. It uses buffer 2, which the second capture fills later.
    // The probe is skipped when the capacity already rules the page out.
    if (o.page >= capacity || KRTLoadChar(s.handle(), s.address(), 2, o.page) == kBeyondLibrary) {
        BeyondLibrary(s, o.page, out);
        return out;
    }
    // Kept beyond the check below, because with --force the result also tells whether a template
    // was replaced.
    const bool occupied = std::find(used.begin(), used.end(), o.page) != used.end();
    if (occupied && !o.force) {
        out.status = kExitRefused;
        out.message = Sub(L("page {0} already holds a template (--force replaces it)",
                            "页 {0} 已有模板（--force 可覆盖）"),
                          {std::to_string(o.page)});
        return out;
    }
    const int timeoutMs = o.timeout * 1000;
    if (!CaptureFeatures(s, g, L("Place your finger on the sensor.", "请将手指放在传感器上。"), 1,
                         timeoutMs, out))
        return out;
    // Without this wait the second capture would succeed at once on the finger still resting
    // there, and the two images would come from a single placement.
    if (!WaitForLift(s, g, timeoutMs, out)) return out;
    if (!CaptureFeatures(s, g, L("Place the same finger again.", "请再次放上同一手指。"), 2,
                         timeoutMs, out))
        return out;
    // Merges the features in buffers 1 and 2 into one template. Both captures must have succeeded
    // before it, and the store below takes the template from buffer 1.
    if (const int r = KRTRegModule(s.handle(), s.address()); r != KRT_OK) {
        Fail(out, r,
             L("the two captures do not make one template; try again",
               "两次采集无法合成模板，请重试"));
        return out;
    }
    if (const int r = KRTStoreChar(s.handle(), s.address(), 1, o.page); r != KRT_OK) {
        Fail(out, r, Sub(L("cannot store page {0}", "无法存入页 {0}"), {std::to_string(o.page)}));
        return out;
    }
    out.json.Add("replaced", occupied);
    out.message = Sub(L("enrolled page {0}", "已录入页 {0}"), {std::to_string(o.page)});
    return out;
}

// A search by the module itself: the finger's features go into buffer 1 and the module compares
// them with its pages. An empty library and a finger without a match are both negative answers
// with "matched": false, kept apart from failures.
Outcome RunIdentify(const Globals &g, const FingerOptions &o) {
    Outcome out;
    out.json.Add("command", "identify");
    Session s;
    if (!s.Open(o.link, out)) return out;
    std::vector<int> used;
    int capacity = 0;
    if (!s.UsedPages(used, capacity, out)) return out;
    // Answered before the capture, so the user is not asked for a finger that could not match
    // anything.
    if (used.empty()) {
        out.status = kExitNegative;
        out.json.Add("matched", false);
        out.message = L("the library is empty: there is no template to match",
                        "指纹库为空：没有可比对的模板");
        return out;
    }
    if (!CaptureFeatures(s, g, L("Place your finger on the sensor.", "请将手指放在传感器上。"), 1,
                         o.timeout * 1000, out))
        return out;
    int page = -1;
    int score = 0;
    // Searches from page 0 with the features in buffer 1. The count passed is held to 65535, so a
    // capacity of 65536 would be passed as 65535.
    const int r = KRTSearch(s.handle(), s.address(), 1, 0, capacity > 65535 ? 65535 : capacity,
                            &page, &score);
    // Code 9 is the module's "nothing found": an answer and not an error, so it must be handled
    // before the general failure below.
    if (r == 9) {
        out.status = kExitNegative;
        out.json.Add("matched", false);
        out.message = L("no match in the library", "指纹库中没有匹配的指纹");
        return out;
    }
    if (r != KRT_OK) {
        Fail(out, r, L("search failed", "搜索失败"));
        return out;
    }
    out.json.Add("matched", true).Add("page", page).Add("score", score);
    out.message = Sub(L("match: page {0}, score {1}", "匹配：页 {0}，得分 {1}"),
                      {std::to_string(page), std::to_string(score)});
    return out;
}

// Compares one stored template with a fresh capture. The template goes into buffer 2 and the
// finger into buffer 1, so the capture does not overwrite what was loaded.
Outcome RunVerify(const Globals &g, const FingerOptions &o) {
    Outcome out;
    out.json.Add("command", "verify").Add("page", o.page);
    Session s;
    if (!s.Open(o.link, out)) return out;
    // Loaded before the prompt, so a page that is empty or beyond the library ends the command
    // without asking for a finger. An empty page is a negative answer, other load errors are
    // failures.
    if (const int r = KRTLoadChar(s.handle(), s.address(), 2, o.page); r != KRT_OK) {
        if (r == kBeyondLibrary) {
            BeyondLibrary(s, o.page, out);
        } else if (r == kEmptyPage) {
            out.status = kExitNegative;
            out.json.Add("code", r);
            out.message =
                Sub(L("page {0} holds no template", "页 {0} 没有模板"), {std::to_string(o.page)});
        } else {
            Fail(out, r,
                 Sub(L("cannot load page {0}", "无法读取页 {0}"), {std::to_string(o.page)}));
        }
        return out;
    }
    if (!CaptureFeatures(s, g, L("Place your finger on the sensor.", "请将手指放在传感器上。"), 1,
                         o.timeout * 1000, out))
        return out;
    int score = 0;
    // Compares buffers 1 and 2, so it relies on the load and the capture above. The score is added
    // to the JSON before the result is examined and is therefore there for a mismatch too.
    const int r = KRTMatch(s.handle(), s.address(), &score);
    out.json.Add("score", score);
    // Code 8 is the module's "the two do not match", a negative answer like code 9 of the search.
    if (r == 8) {
        out.status = kExitNegative;
        out.json.Add("matched", false);
        out.message = Sub(L("no match with page {0} (score {1})", "与页 {0} 不匹配（得分 {1}）"),
                          {std::to_string(o.page), std::to_string(score)});
        return out;
    }
    if (r != KRT_OK) {
        Fail(out, r, L("match failed", "比对失败"));
        return out;
    }
    out.json.Add("matched", true);
    out.message = Sub(L("match with page {0}, score {1}", "与页 {0} 匹配，得分 {1}"),
                      {std::to_string(o.page), std::to_string(score)});
    return out;
}

}  // namespace

// Polls for an image until one is taken. On success the image stays in the module, ready for
// KRTGenChar, which CaptureFeatures calls next.
bool CaptureFinger(Session &session, const Globals &globals, const std::string &prompt,
                   int timeoutMs, Outcome &outcome) {
    Tell(globals, prompt);
    const std::uint64_t start = sys::NowMs();
    bool hinted = false;
    for (;;) {
        if (sys::Interrupted()) return Interrupted(outcome);
        const int r = KRTGetImage(session.handle(), session.address());
        if (r == KRT_OK) return true;
        if (r != kNoFinger) return Fail(outcome, r, L("capture failed", "采集失败"));
        // The hint waits for the first empty answer, so a finger that is already there brings no
        // hint. The flag keeps it from being repeated at each poll.
        if (!hinted) SimulatorHint(session, globals, true);
        hinted = true;
        // Tested after a request has come back empty, so the sensor is asked at least once, and a
        // finger found by the last request still counts.
        if (TimedOut(start, timeoutMs)) return NoFinger(outcome, timeoutMs);
        sys::SleepMs(kPollMs);
    }
}

// Takes an image and turns it into features in `buffer` (1 or 2). An image the module cannot use
// starts another round with a new prompt, other errors end the wait.
bool CaptureFeatures(Session &session, const Globals &globals, const std::string &prompt,
                     int buffer, int timeoutMs, Outcome &outcome) {
    const std::uint64_t start = sys::NowMs();
    std::string ask = prompt;
    for (;;) {
        const auto elapsed = static_cast<int>(sys::NowMs() - start);
        if (!CaptureFinger(session, globals, ask, timeoutMs - elapsed, outcome)) return false;
        const int r = KRTGenChar(session.handle(), session.address(), buffer);
        if (r == KRT_OK) return true;
        if (!PoorImage(r) || TimedOut(start, timeoutMs))
            return Fail(outcome, r, L("the image gives no features", "图像无法生成特征"));
        // The next round's prompt gives the reason the image was refused, so the user knows why
        // the finger is wanted again.
        ask =
            ResultText(r) + ": " + L("lift the finger and place it again.", "请抬起手指再放一次。");
        // The finger must leave first: otherwise CaptureFinger would return at once with another
        // image of the same poor placement.
        if (!WaitForLift(session, globals, timeoutMs - static_cast<int>(sys::NowMs() - start),
                         outcome))
            return false;
    }
}

// The reverse of CaptureFinger, with the same request: an image that was taken means the finger is
// still there, and "no finger" ends the wait with success. If the sensor is already free, the user
// sees no message.
bool WaitForLift(Session &session, const Globals &globals, int timeoutMs, Outcome &outcome) {
    const std::uint64_t start = sys::NowMs();
    bool asked = false;
    for (;;) {
        if (sys::Interrupted()) return Interrupted(outcome);
        const int r = KRTGetImage(session.handle(), session.address());
        if (r == kNoFinger) return true;
        if (r != KRT_OK) return Fail(outcome, r, L("capture failed", "采集失败"));
        if (!asked) {
            Tell(globals, L("Lift your finger.", "请抬起手指。"));
            SimulatorHint(session, globals, false);
        }
        asked = true;
        if (TimedOut(start, timeoutMs)) {
            outcome.status = kExitNoFinger;
            outcome.message = Sub(L("the finger stayed on the sensor for {0} s (--timeout)",
                                    "手指在传感器上停留了 {0} 秒（--timeout）"),
                                  {std::to_string(timeoutMs / 1000)});
            return false;
        }
        sys::SleepMs(kPollMs);
    }
}

// Parsing runs none of the commands: a subcommand's callback just stores a function in `action`
// for the caller to run later. The options live in shared pointers because both CLI11's bindings
// and the stored function use them after this function has returned. `globals` and `action` are
// held by reference and must outlive both.
void AddFingerCommands(CLI::App &app, const Globals &globals, Action &action) {
    auto enroll = std::make_shared<FingerOptions>();
    CLI::App *e = app.add_subcommand("enroll", "enrol a finger into a library page: two captures");
    e->alias("enrol");
    e->add_option("PAGE", enroll->page, "the library page")
        ->required()
        ->check(CLI::Range(0, 65535));
    e->add_flag("--force", enroll->force, "replace a template already on the page");
    AddCommonOptions(*e, *enroll);
    e->callback([&action, &globals, enroll] {
        action = [&globals, enroll] { return RunEnroll(globals, *enroll); };
    });

    auto identify = std::make_shared<FingerOptions>();
    CLI::App *i = app.add_subcommand("identify", "search the whole library for a finger");
    AddCommonOptions(*i, *identify);
    i->callback([&action, &globals, identify] {
        action = [&globals, identify] { return RunIdentify(globals, *identify); };
    });

    auto verify = std::make_shared<FingerOptions>();
    CLI::App *v = app.add_subcommand("verify", "match a finger against one library page");
    v->add_option("PAGE", verify->page, "the library page")
        ->required()
        ->check(CLI::Range(0, 65535));
    AddCommonOptions(*v, *verify);
    v->callback([&action, &globals, verify] {
        action = [&globals, verify] { return RunVerify(globals, *verify); };
    });
}

}  // namespace krt::cli
