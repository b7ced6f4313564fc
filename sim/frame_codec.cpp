// SPDX-License-Identifier: MIT
#include "frame_codec.h"

namespace krt::sim {

std::vector<std::uint8_t> EncodeFrame(std::uint32_t address, std::uint8_t pid,
                                      const std::vector<std::uint8_t> &payload) {
    const std::size_t length = payload.size() + 2;
    std::vector<std::uint8_t> out(9 + length);
    out[0] = 0xEF;
    out[1] = 0x01;
    for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::uint8_t>(address >> (24 - 8 * i));
    out[6] = pid;
    out[7] = static_cast<std::uint8_t>(length >> 8);
    out[8] = static_cast<std::uint8_t>(length);
    std::uint32_t sum = out[6] + out[7] + out[8];
    for (std::size_t i = 0; i < payload.size(); ++i) {
        out[9 + i] = payload[i];
        sum += payload[i];
    }
    out[out.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
    out[out.size() - 1] = static_cast<std::uint8_t>(sum);
    return out;
}

std::optional<Frame> FrameReader::Feed(std::uint8_t byte, Clock::time_point at) {
    if (!bytes_.empty() && at - last_ > gap_) {
        bytes_.clear();
        ++droppedPartials_;
    }
    last_ = at;
    return Take(byte);
}

std::optional<Frame> FrameReader::Take(std::uint8_t byte) {
    // Resynchronise on the two header bytes.
    if (bytes_.empty() && byte != 0xEF) return std::nullopt;
    if (bytes_.size() == 1 && byte != 0x01) {
        bytes_.clear();
        if (byte == 0xEF) bytes_.push_back(byte);
        return std::nullopt;
    }
    bytes_.push_back(byte);
    if (bytes_.size() < 9) return std::nullopt;
    const std::size_t length = bytes_[7] * 256u + bytes_[8];
    // Too short for a checksum, or longer than any frame a host sends: not a header of ours.
    if (length < 2 || length > kMaxLengthField) {
        ++refusedLengths_;
        Resynchronise();
        return std::nullopt;
    }
    if (bytes_.size() < 9 + length) return std::nullopt;
    return Complete();
}

// Drops the EF of a refused header and looks for a header in the eight bytes after it. None
// of them can complete a frame, so nothing is lost by searching them again.
void FrameReader::Resynchronise() {
    const std::vector<std::uint8_t> rest(bytes_.begin() + 1, bytes_.end());
    bytes_.clear();
    for (const std::uint8_t b : rest) Take(b);
}

std::optional<Frame> FrameReader::Complete() {
    std::uint32_t sum = 0;
    for (std::size_t i = 6; i < bytes_.size() - 2; ++i) sum += bytes_[i];
    const std::uint32_t expected = bytes_[bytes_.size() - 2] * 256u + bytes_.back();
    Frame frame;
    frame.address = (std::uint32_t{bytes_[2]} << 24) | (std::uint32_t{bytes_[3]} << 16) |
                    (std::uint32_t{bytes_[4]} << 8) | bytes_[5];
    frame.pid = bytes_[6];
    frame.payload.assign(bytes_.begin() + 9, bytes_.end() - 2);
    bytes_.clear();
    if ((sum & 0xFFFF) != expected) {
        ++badChecksums_;
        return std::nullopt;
    }
    return frame;
}

}  // namespace krt::sim
