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

}  // namespace krt::cli
