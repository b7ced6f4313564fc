/* SPDX-License-Identifier: MIT */
// Progress of the library's long transfers, through its progress hook: a bar on a terminal,
// a plain line at each quarter otherwise; nothing for transfers done within about a second.
#pragma once

#include <cstdint>
#include <string>

#include "krt.h"

namespace krt::cli {

class Progress {
public:
    // Installs the hook for the lifetime of this object; `quiet` shows nothing.
    Progress(std::string label, bool quiet);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Starts a new transfer under a new label (the clock starts again).
    void Restart(std::string label);

    static void KRT_API Hook(int bytesDone, int bytesExpected, void *context);

private:
    void Update(int done, int expected);
    void Finish();

    std::string label_;
    bool quiet_;
    bool terminal_;
    bool drawn_ = false;
    int lastQuarter_ = -1;
    std::uint64_t start_;
};

// The progress of a whole run over pages (backup, restore, copy): one bar for all of it, with
// the rate and the time left, on a terminal; plain lines, one a page, only when standard
// error is no terminal and -v is given; nothing with --quiet. It counts the bytes of every
// transfer the library reports through the process-wide progress hook.
class RunProgress {
public:
    // `transfers` is the number of transfers of `bytesEach` bytes the run will make.
    RunProgress(std::string label, long long transfers, int bytesEach, bool quiet, bool verbose);
    ~RunProgress();
    RunProgress(const RunProgress &) = delete;
    RunProgress &operator=(const RunProgress &) = delete;

    // A page is done: `text` ("saved page 7") goes above the bar, or on a line of its own.
    void PageDone(const std::string &text);

    static void KRT_API Hook(int bytesDone, int bytesExpected, void *context);

private:
    void Update(int done, int expected);
    void Draw(bool force);
    std::string Status() const;

    std::string label_;
    long long total_;
    bool quiet_;
    bool terminal_;
    bool verbose_;
    long long finished_ = 0;  // bytes of the transfers that have ended
    int current_ = 0;         // bytes of the transfer under way
    int currentExpected_ = 0;
    int pages_ = 0;
    bool drawn_ = false;
    std::uint64_t start_;
    std::uint64_t lastDraw_ = 0;
};

}  // namespace krt::cli
