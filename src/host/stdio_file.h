/* SPDX-License-Identifier: MIT */
// A FILE * that is closed on every path. Host code reaches files only through <cstdio>, so
// that the same source builds for Windows (mingw) and Linux.
#pragma once

#include <cstdio>
#include <utility>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace krt::host {

class StdioFile {
public:
    // fopen(path, mode); a null path opens nothing, and neither does a directory opened for
    // reading: glibc opens one and its first read fails, which would pass for a short file
    // instead of one that cannot be opened. (The Windows runtime refuses directories itself.)
    StdioFile(const char *path, const char *mode)
        : file_(path != nullptr ? std::fopen(path, mode) : nullptr) {
        if (file_ != nullptr && mode[0] == 'r' && IsDirectory(file_)) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }
    ~StdioFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    StdioFile(const StdioFile &) = delete;
    StdioFile &operator=(const StdioFile &) = delete;

    bool IsOpen() const { return file_ != nullptr; }
    std::FILE *get() const { return file_; }

    // Flushes and closes the file. False when an earlier write failed, or when the buffered
    // bytes did not reach the system (a full disk). The flush is explicit because the
    // Windows C runtime's fclose does not report a failed flush of its buffer.
    bool Close() {
        std::FILE *const file = std::exchange(file_, nullptr);
        const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
        return std::fclose(file) == 0 && flushed;
    }

private:
    static bool IsDirectory([[maybe_unused]] std::FILE *file) {
#ifdef _WIN32
        return false;
#else
        struct stat status {};
        return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
#endif
    }

    std::FILE *file_;
};

}  // namespace krt::host
