/* SPDX-License-Identifier: MIT */
// Keeps the writer of a serial port at the speed of the wire. The system's output queue
// takes far more than a frame (a pseudo-terminal about 20 KiB, a UART driver a few KiB), so
// frames written back to back run ahead of the line: progress then counts bytes queued, not
// sent, and a writer that fills the queue is held back for as long as the peer takes to
// drain most of it, far beyond the time a byte may take. The pacer estimates, from the baud
// rate and the bits of one character, when the bytes written so far will have left; a
// frame is written only once no more than one frame's worth is still to go out. What the
// system reports as queued (TIOCOUTQ, ClearCommError) counts too where it knows more.
#pragma once

#include <cstdint>

namespace krt::platform {

class LinePacer {
public:
    // Sets the line rate: `baud` bits a second, `bitsPerCharacter` bits of one byte on the
    // wire (start, data, parity and stop bits). A baud of 0 turns pacing off.
    void SetRate(std::uint32_t baud, std::uint32_t bitsPerCharacter) noexcept;

    // Microseconds the writer waits before handing `count` more bytes to the system, at
    // `nowUs`, when the system itself reports `reportedQueued` bytes not yet sent: until at
    // most `count` bytes are still to go, so that the line never runs dry between frames and
    // never has more than one frame waiting behind the one on the wire.
    std::uint64_t WaitBefore(std::uint64_t nowUs, std::uint32_t count,
                             std::uint32_t reportedQueued) const noexcept;

    // `count` bytes were handed to the system at `nowUs`.
    void Wrote(std::uint64_t nowUs, std::uint32_t count) noexcept;

    // The input side was purged or the rate changed: nothing of ours is queued any more that
    // the estimate could know of. (The output side is never dropped; the estimate only
    // forgets.)
    void Forget() noexcept { lineFreeAtUs_ = 0; }

    // Nanoseconds one byte takes on the wire (0: pacing off).
    std::uint64_t ByteNs() const noexcept { return byteNs_; }

private:
    std::uint64_t byteNs_ = 0;
    // When everything written so far will have left the line, by the estimate.
    std::uint64_t lineFreeAtUs_ = 0;
};

}  // namespace krt::platform
