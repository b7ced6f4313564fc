// SPDX-License-Identifier: MIT
#include "progress.h"

#include <cstdio>

#include "system.h"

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

}  // namespace krt::cli
