// The module's side of the frame format: its own small codec, written apart from the
// library's, so that a mistake on one side is caught by the other.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace krt::sim {

struct Frame {
    std::uint32_t address = 0;
    std::uint8_t pid = 0;
    std::vector<std::uint8_t> payload;
};

// EF 01, address, pid, length (payload + 2), payload, 16-bit sum of pid, length and payload.
std::vector<std::uint8_t> EncodeFrame(std::uint32_t address, std::uint8_t pid,
                                      const std::vector<std::uint8_t> &payload);

// Assembles frames from a byte stream. Bytes before a header are skipped; a frame with a bad
// checksum is dropped and counted.
class FrameReader {
public:
    // Feeds one byte; returns a frame when this byte completed one.
    std::optional<Frame> Feed(std::uint8_t byte);

    int badChecksums() const { return badChecksums_; }

private:
    std::vector<std::uint8_t> bytes_;
    int badChecksums_ = 0;
};

}  // namespace krt::sim
