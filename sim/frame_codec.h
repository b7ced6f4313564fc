/* SPDX-License-Identifier: MIT */
// The module's side of the frame format: its own small codec, written apart from the
// library's, so that a mistake on one side is caught by the other.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace krt::sim {

struct Frame {
    std::uint32_t address = 0;
    std::uint8_t pid = 0;
    std::vector<std::uint8_t> payload;
};

// The longest frame a host sends: 350 bytes, so a length field above 341 is no frame of ours.
inline constexpr std::size_t kMaxFrameBytes = 350;
inline constexpr std::size_t kMaxLengthField = kMaxFrameBytes - 9;

// A partial frame whose next byte comes later than this is dropped. A byte takes about 1.1 ms
// at 9600 baud and the host writes a frame without pausing inside it (its one-byte writes
// give up after about 100 ms), so a gap this long means the rest of the frame is not coming.
inline constexpr std::chrono::milliseconds kFrameGap{200};

// EF 01, address, pid, length (payload + 2), payload, 16-bit sum of pid, length and payload.
std::vector<std::uint8_t> EncodeFrame(std::uint32_t address, std::uint8_t pid,
                                      const std::vector<std::uint8_t> &payload);

// Assembles frames from a byte stream. Bytes before a header are skipped; a frame with a bad
// checksum is dropped and counted. A header whose length field is below 2 or above
// kMaxLengthField is refused at once and the search for a header goes on from the byte after
// its EF, so a frame hidden in the refused header is still found. A partial frame is dropped
// when the next byte comes more than `gap` after the one before it.
class FrameReader {
public:
    using Clock = std::chrono::steady_clock;

    explicit FrameReader(std::chrono::milliseconds gap = kFrameGap) : gap_(gap) {}

    // Feeds one byte that arrived at `at`; returns a frame when this byte completed one.
    std::optional<Frame> Feed(std::uint8_t byte, Clock::time_point at);
    // Feeds one byte that arrived now.
    std::optional<Frame> Feed(std::uint8_t byte) { return Feed(byte, Clock::now()); }

    int badChecksums() const { return badChecksums_; }
    // Headers refused for their length field.
    int refusedLengths() const { return refusedLengths_; }
    // Partial frames dropped after a gap.
    int droppedPartials() const { return droppedPartials_; }

private:
    std::optional<Frame> Take(std::uint8_t byte);
    std::optional<Frame> Complete();
    void Resynchronise();

    std::chrono::milliseconds gap_;
    std::vector<std::uint8_t> bytes_;
    Clock::time_point last_{};
    int badChecksums_ = 0;
    int refusedLengths_ = 0;
    int droppedPartials_ = 0;
};

}  // namespace krt::sim
