// SPDX-License-Identifier: MIT
// Fuzzes the simulator's frame reader (the module's side of the frame format) on any byte
// stream with any gaps between bytes. Each frame it gives must be the frame the last bytes
// fed spell out (re-encoded, they are those bytes), with a length a host can send; its
// counters only grow, and a well-formed frame fed after a pause longer than the gap is
// always found, whatever came before.
//
//   input: per byte a control byte (bit 7: a pause longer than the gap before this byte; the
//          rest: a short delay) and the byte itself
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "frame_codec.h"
#include "fuzz_goal.h"

using krt::sim::EncodeFrame;
using krt::sim::Frame;
using krt::sim::FrameReader;

namespace {

krt::fuzz::Goal framed("a frame assembled from the stream");
krt::fuzz::Goal badSum("a frame dropped for its checksum");
krt::fuzz::Goal refusedLength("a header refused for its length field");
krt::fuzz::Goal droppedPartial("a partial frame dropped after a gap");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    constexpr std::chrono::milliseconds kGap{200};
    FrameReader reader(kGap);
    FrameReader::Clock::time_point at{};
    std::vector<std::uint8_t> fed;
    int checksums = 0, lengths = 0, partials = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const std::uint8_t control = data[i];
        const std::uint8_t byte = data[i + 1];
        at += (control & 0x80) != 0 ? kGap + std::chrono::milliseconds(1)
                                    : std::chrono::milliseconds(control & 0x07);
        fed.push_back(byte);
        const auto frame = reader.Feed(byte, at);
        if (frame) {
            const std::vector<std::uint8_t> again =
                EncodeFrame(frame->address, frame->pid, frame->payload);
            if (again.size() > fed.size() || again.size() > krt::sim::kMaxFrameBytes ||
                !std::equal(again.begin(), again.end(),
                            fed.end() - static_cast<std::ptrdiff_t>(again.size())))
                __builtin_trap();
            framed.Reached();
        }
        if (reader.badChecksums() < checksums || reader.refusedLengths() < lengths ||
            reader.droppedPartials() < partials)
            __builtin_trap();
        checksums = reader.badChecksums();
        lengths = reader.refusedLengths();
        partials = reader.droppedPartials();
    }
    badSum.Reached(checksums > 0);
    refusedLength.Reached(lengths > 0);
    droppedPartial.Reached(partials > 0);

    // After a pause, a whole frame is found whatever the stream left behind.
    const std::vector<std::uint8_t> payload(data, data + (size < 32 ? size : 32));
    const std::vector<std::uint8_t> frame = EncodeFrame(0x12345678, 0x01, payload);
    at += kGap + std::chrono::milliseconds(1);
    bool found = false;
    for (std::size_t i = 0; i < frame.size(); ++i) {
        const auto got = reader.Feed(frame[i], at);
        if (got) {
            if (i + 1 != frame.size() || got->payload != payload || got->address != 0x12345678)
                __builtin_trap();
            found = true;
        }
    }
    if (!found) __builtin_trap();
    return 0;
}
