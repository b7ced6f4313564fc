// SPDX-License-Identifier: MIT
#include "session/progress.h"

#include <algorithm>
#include <cstdio>

#include "session/text.h"
#include "system/system.h"

namespace krt::cli {
namespace {

inline constexpr std::uint64_t kShowAfterMs = 1000;
inline constexpr int kBarWidth = 30;

}  // namespace

Progress::Progress(std::string label, bool quiet)
    : label_(std::move(label)),
      quiet_(quiet),
      terminal_(sys::IsTerminal(stderr)),
      start_(sys::NowMs()) {
    KRTSetProgressCallback(&Progress::Hook, this);
}

Progress::~Progress() {
    KRTSetProgressCallback(nullptr, nullptr);
    Finish();
}

void Progress::Restart(std::string label) {
    Finish();
    label_ = std::move(label);
    drawn_ = false;
    lastQuarter_ = -1;
    start_ = sys::NowMs();
}

void KRT_API Progress::Hook(int bytesDone, int bytesExpected, void *context) {
    static_cast<Progress *>(context)->Update(bytesDone, bytesExpected);
}

void Progress::Update(int done, int expected) {
    if (quiet_ || expected <= 0 || done < 0) return;
    if (done > expected) done = expected;
    if (!drawn_ && sys::NowMs() - start_ < kShowAfterMs) return;
    const int percent = static_cast<int>(100LL * done / expected);
    if (terminal_) {
        const int filled = percent * kBarWidth / 100;
        const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                                std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
        sys::Write(stderr, "\r" + label_ + " [" + bar + "] " + std::to_string(percent) + "% ");
        drawn_ = true;
        if (done == expected) Finish();
        return;
    }
    const int quarter = percent / 25;
    if (quarter == lastQuarter_) return;
    lastQuarter_ = quarter;
    drawn_ = true;
    sys::Write(stderr, label_ + ": " + std::to_string(done) + "/" + std::to_string(expected) +
                           " (" + std::to_string(percent) + "%)\n");
}

void Progress::Finish() {
    if (terminal_ && drawn_) sys::Write(stderr, "\n");
    drawn_ = false;
}

namespace {

inline constexpr std::uint64_t kRedrawMs = 100;

std::string Clock(long long seconds) {
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                      seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", seconds / 60, seconds % 60);
    return text;
}

std::string Rate(double bytesPerSecond) {
    char text[32];
    if (bytesPerSecond >= 1024 * 1024)
        std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (1024 * 1024));
    else if (bytesPerSecond >= 1024)
        std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1024);
    else
        std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
    return text;
}

}  // namespace

RunProgress::RunProgress(std::string label, long long transfers, int bytesEach, bool quiet,
                         bool verbose)
    : label_(std::move(label)),
      total_(transfers * bytesEach),
      quiet_(quiet),
      terminal_(sys::IsTerminal(stderr)),
      verbose_(verbose),
      start_(sys::NowMs()) {
    KRTSetProgressCallback(&RunProgress::Hook, this);
}

RunProgress::~RunProgress() {
    KRTSetProgressCallback(nullptr, nullptr);
    if (terminal_ && drawn_) sys::Write(stderr, "\n");
}

void KRT_API RunProgress::Hook(int bytesDone, int bytesExpected, void *context) {
    static_cast<RunProgress *>(context)->Update(bytesDone, bytesExpected);
}

void RunProgress::Update(int done, int expected) {
    if (done < 0 || expected <= 0) return;
    if (done > expected) done = expected;
    // A count that goes back is the next transfer: the last one has ended.
    if (done < current_ || (done == 0 && current_ > 0)) {
        finished_ += currentExpected_;
        current_ = 0;
    }
    current_ = done;
    currentExpected_ = expected;
    if (done == expected) {
        finished_ += expected;
        current_ = 0;
        currentExpected_ = 0;
    }
    Draw(false);
}

std::string RunProgress::Status() const {
    const long long moved = finished_ + current_;
    const int percent = total_ > 0 ? static_cast<int>(100 * std::min(moved, total_) / total_) : 100;
    const double seconds = static_cast<double>(sys::NowMs() - start_) / 1000.0;
    const double rate = seconds > 0.05 && moved > 0 ? static_cast<double>(moved) / seconds : 0;
    std::string text =
        std::to_string(percent) + "%, " + std::to_string(pages_) + " " + L("done", "已完成");
    if (rate > 0) {
        const long long left =
            static_cast<long long>(static_cast<double>(std::max(0LL, total_ - moved)) / rate + 0.5);
        text += ", " + Rate(rate) + ", " + Clock(left) + " " + L("left", "剩余");
    }
    return text;
}

void RunProgress::Draw(bool force) {
    if (quiet_ || !terminal_) return;
    const std::uint64_t now = sys::NowMs();
    if (!force && drawn_ && now - lastDraw_ < kRedrawMs) return;
    lastDraw_ = now;
    const long long moved = finished_ + current_;
    const int filled =
        total_ > 0 ? static_cast<int>(kBarWidth * std::min(moved, total_) / total_) : kBarWidth;
    const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                            std::string(static_cast<std::size_t>(kBarWidth - filled), '.');
    // The line is cleared to its end, so that a shorter status leaves nothing behind.
    sys::Write(stderr, "\r" + label_ + " [" + bar + "] " + Status() + "\x1b[K");
    drawn_ = true;
}

void RunProgress::PageDone(const std::string &text) {
    ++pages_;
    if (quiet_) return;
    if (terminal_) {
        sys::Write(stderr, "\r" + text + "\x1b[K\n");
        drawn_ = false;
        Draw(true);
        return;
    }
    sys::Write(stderr, text + (verbose_ ? " (" + Status() + ")" : std::string()) + "\n");
}

}  // namespace krt::cli
