/* SPDX-License-Identifier: MIT */
// Scripted module replies for tests on the recording fake platform: once a complete command
// frame has been written, the reply queued for it appears on the fake port's input.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/fake/fake_platform.h"

namespace krt::test {

// A frame of any identifier to the host, with the module's usual address.
inline std::vector<std::uint8_t> PacketFrame(std::uint8_t pid,
                                             const std::vector<std::uint8_t> &payload) {
    std::vector<std::uint8_t> frame{0xEF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, pid};
    const std::size_t length = payload.size() + 2;
    frame.push_back(static_cast<std::uint8_t>(length >> 8));
    frame.push_back(static_cast<std::uint8_t>(length));
    frame.insert(frame.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (std::size_t i = 6; i < frame.size(); ++i) sum += frame[i];
    frame.push_back(static_cast<std::uint8_t>(sum >> 8));
    frame.push_back(static_cast<std::uint8_t>(sum));
    return frame;
}

// An acknowledgement frame with the given confirmation code and data.
inline std::vector<std::uint8_t> AckFrame(std::uint8_t code,
                                          const std::vector<std::uint8_t> &data = {}) {
    std::vector<std::uint8_t> payload{code};
    payload.insert(payload.end(), data.begin(), data.end());
    return PacketFrame(0x07, payload);
}

// Answers each complete frame written to the fake port with the next queued reply (an empty
// reply: silence). Frames are recognised by their length field.
class FakeModule {
public:
    explicit FakeModule(platform::FakePlatform &fake) : fake_(fake) {
        fake_.onWrite = [this](platform::FakePlatform &f) { OnWrite(f); };
    }
    ~FakeModule() { fake_.onWrite = nullptr; }
    FakeModule(const FakeModule &) = delete;
    FakeModule &operator=(const FakeModule &) = delete;

    void Queue(std::vector<std::uint8_t> reply) { replies_.push_back(std::move(reply)); }
    // Replies queued and not yet given.
    std::size_t Pending() const { return replies_.size(); }

    // The frames the host wrote, each complete.
    const std::vector<std::vector<std::uint8_t>> &frames() const { return frames_; }

private:
    void OnWrite(platform::FakePlatform &f) {
        const std::vector<std::uint8_t> &out = f.output;
        const std::size_t frameLength = out.size() - consumed_;
        if (frameLength < 9) return;
        const std::size_t expected = 9u + out[consumed_ + 7] * 256u + out[consumed_ + 8];
        if (frameLength < expected) return;
        frames_.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(consumed_), out.end());
        consumed_ = out.size();
        if (replies_.empty()) return;
        for (std::uint8_t byte : replies_.front()) f.input.push_back(byte);
        replies_.pop_front();
    }

    platform::FakePlatform &fake_;
    std::deque<std::vector<std::uint8_t>> replies_;
    std::vector<std::vector<std::uint8_t>> frames_;
    std::size_t consumed_ = 0;
};

}  // namespace krt::test
