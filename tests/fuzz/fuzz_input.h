/* SPDX-License-Identifier: MIT */
// Reading a fuzz input as a sequence of small fields, and turning fields into reply frames.
// Every read past the end gives zeros, so any input is a valid script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fake_module.h"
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

}  // namespace krt::fuzz
