/* SPDX-License-Identifier: MIT */
// Files written in whole blocks. The C runtime's own buffer is small (glibc: 4 KiB, and a
// setvbuf without a buffer of the caller's is ignored), so a file written a row at a time
// costs a system call every few rows; the host utilities instead gather their output in a
// block of their own and hand it over whole, which the runtime passes straight to the system.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

namespace krt::host {

// Memory for one call: `want` bytes from the heap, or a small block of its own when the heap
// has none, so that a call never fails for want of memory (it only moves smaller blocks).
class Scratch {
public:
    explicit Scratch(std::size_t want)
        : heap_(want > sizeof fallback_ ? new (std::nothrow) std::uint8_t[want] : nullptr),
          size_(heap_ != nullptr ? want : sizeof fallback_) {}
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;

    std::uint8_t *data() { return heap_ != nullptr ? heap_.get() : fallback_; }
    std::size_t size() const { return size_; }

private:
    std::unique_ptr<std::uint8_t[]> heap_;
    std::uint8_t fallback_[4096];
    std::size_t size_;
};

// Gathers bytes for `file` in the caller's block of `capacity` bytes (at least 1) and writes
// the block whole when it is full and at Flush. After a failed write every later call fails.
class BlockWriter {
public:
    BlockWriter(std::FILE *file, std::uint8_t *block, std::size_t capacity)
        : file_(file), block_(block), capacity_(capacity) {}
    BlockWriter(const BlockWriter &) = delete;
    BlockWriter &operator=(const BlockWriter &) = delete;

    std::size_t capacity() const { return capacity_; }

    // Room for `n` bytes (at most the capacity) at the end of the block, written first when
    // it has less free; null when that write failed. Commit says how many were filled.
    std::uint8_t *Reserve(std::size_t n) {
        if (capacity_ - used_ < n && !Flush()) return nullptr;
        return block_ + used_;
    }
    void Commit(std::size_t n) { used_ += n; }

    bool Put(const void *data, std::size_t n) {
        const auto *bytes = static_cast<const std::uint8_t *>(data);
        while (n > 0) {
            if (used_ == capacity_ && !Flush()) return false;
            const std::size_t k = std::min(n, capacity_ - used_);
            std::memcpy(block_ + used_, bytes, k);
            used_ += k;
            bytes += k;
            n -= k;
        }
        return ok_;
    }

    bool PutZeros(std::uint64_t n) {
        while (n > 0) {
            if (used_ == capacity_ && !Flush()) return false;
            const std::size_t k =
                static_cast<std::size_t>(std::min<std::uint64_t>(n, capacity_ - used_));
            std::memset(block_ + used_, 0, k);
            used_ += k;
            n -= k;
        }
        return ok_;
    }

    // Writes what the block holds. False once any write failed.
    bool Flush() {
        if (ok_ && used_ > 0) ok_ = std::fwrite(block_, 1, used_, file_) == used_;
        used_ = 0;
        return ok_;
    }

private:
    std::FILE *file_;
    std::uint8_t *block_;
    std::size_t capacity_;
    std::size_t used_ = 0;
    bool ok_ = true;
};

}  // namespace krt::host
