/* SPDX-License-Identifier: MIT */
// Reading a fuzz input as a sequence of small fields, and turning fields into reply frames.
// Every read past the end gives zeros, so any input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "fake_module.h"
#include "krt.h"
#include "platform/fake/fake_platform.h"

namespace krt::fuzz {

// The recording fake without its record of the calls made before and after every byte read,
// which fuzzing has no use for and which would cost an allocation per call; installed for its
// lifetime.
class QuietFake : public platform::FakePlatform {
public:
    QuietFake() { platform::Install(this); }
    ~QuietFake() override { platform::Install(nullptr); }
    QuietFake(const QuietFake &) = delete;
    QuietFake &operator=(const QuietFake &) = delete;

    bool SerialClearErrors(platform::OsHandle) override { return !clearErrorsFails; }
};

class FuzzInput {
public:
    FuzzInput(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }

    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }

    // Up to `count` bytes (fewer at the end of the input).
    std::vector<std::uint8_t> Bytes(std::size_t count) {
        const std::size_t n = count < size_ - at_ ? count : size_ - at_;
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
        at_ += n;
        return out;
    }

    std::vector<std::uint8_t> Rest() { return Bytes(size_ - at_); }

private:
    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// One reply as a script gives it: a mode byte, a length byte and that many bytes. Mode bit 0
// set frames the bytes as an acknowledgement payload with a correct checksum (bit 1 then
// takes the identifier from the first byte instead); clear, the bytes go on the line as they
// are, which reaches what framing never produces.
inline std::vector<std::uint8_t> ScriptedReply(FuzzInput &in) {
    const std::uint8_t mode = in.Byte();
    std::vector<std::uint8_t> bytes = in.Bytes(in.Byte());
    if ((mode & 1) == 0) return bytes;
    std::uint8_t pid = 0x07;
    if ((mode & 2) != 0 && !bytes.empty()) {
        pid = bytes.front();
        bytes.erase(bytes.begin());
    }
    return test::PacketFrame(pid, bytes);
}

// The load-time template length and image geometry, through the public setters.
inline void DefaultGeometry() {
    KRTSetCharLen(512);
    KRTSetIMGLen(256, 288);
}

// A buffer of exactly the size a caller must provide, followed by guard bytes: the
// sanitizers see a read or write beyond the size itself when the guard is off, and the guard
// shows a write beyond it in builds without them. Heap-allocated at its size, never larger.
class GuardedBuffer {
public:
    static constexpr std::size_t kGuardBytes = 16;
    static constexpr std::uint8_t kGuardByte = 0xA5;

    explicit GuardedBuffer(std::size_t size, std::uint8_t fill = 0)
        : size_(size), bytes_(new std::uint8_t[size + kGuardBytes]) {
        std::memset(bytes_.get(), fill, size);
        std::memset(bytes_.get() + size, kGuardByte, kGuardBytes);
    }

    std::uint8_t *data() { return bytes_.get(); }
    const std::uint8_t *data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

    // Traps when anything was written beyond the size.
    void CheckGuard() const {
        for (std::size_t i = 0; i < kGuardBytes; ++i)
            if (bytes_[size_ + i] != kGuardByte) __builtin_trap();
    }

private:
    std::size_t size_;
    std::unique_ptr<std::uint8_t[]> bytes_;
};

// Traps unless `result` is one of the library's result codes a module command may give: a
// confirmation code 0..255 or one of the negative codes in `negatives`.
inline void ExpectResult(int result, std::initializer_list<int> negatives) {
    if (result >= 0 && result <= 255) return;
    for (const int allowed : negatives)
        if (result == allowed) return;
    __builtin_trap();
}

// Queues `replies` on the fake port, the next one each time the host has written a whole
// frame: a module answers what it was sent, after the send's purge of stale input.
class ReplyAfterFrames {
public:
    explicit ReplyAfterFrames(platform::FakePlatform &fake) : fake_(fake) {
        fake_.onWrite = [this](platform::FakePlatform &f) { OnWrite(f); };
    }
    ~ReplyAfterFrames() { fake_.onWrite = nullptr; }
    ReplyAfterFrames(const ReplyAfterFrames &) = delete;
    ReplyAfterFrames &operator=(const ReplyAfterFrames &) = delete;

    void Queue(std::vector<std::uint8_t> reply) { replies_.push_back(std::move(reply)); }
    // Complete frames the host wrote so far.
    int frames() const { return frames_; }
    // Bytes the host wrote, from the first byte of its first frame.
    const std::vector<std::uint8_t> &written() const { return fake_.output; }

private:
    void OnWrite(platform::FakePlatform &f) {
        const std::size_t written = f.output.size() - consumed_;
        if (written < 9) return;
        const std::size_t frame = 9u + f.output[consumed_ + 7] * 256u + f.output[consumed_ + 8];
        if (written < frame) return;
        consumed_ = f.output.size();
        ++frames_;
        // The harness has no use for the record of calls; dropped here, it stays small.
        f.calls.clear();
        if (replies_.empty()) return;
        f.input.insert(f.input.end(), replies_.front().begin(), replies_.front().end());
        replies_.erase(replies_.begin());
    }

    platform::FakePlatform &fake_;
    std::vector<std::vector<std::uint8_t>> replies_;
    std::size_t consumed_ = 0;
    int frames_ = 0;
};

}  // namespace krt::fuzz
