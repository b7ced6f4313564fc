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

    // Microseconds at `nowUs` until every byte written so far has left the line: by the
    // estimate, or by what the system reports still queued (`reportedQueued` bytes) where
    // that is later. 0 with pacing off.
    std::uint64_t UnsentUs(std::uint64_t nowUs, std::uint32_t reportedQueued) const noexcept;

    // `count` bytes were handed to the system at `nowUs`.
    void Wrote(std::uint64_t nowUs, std::uint32_t count) noexcept;

    // Lets the writer keep at least `us` of line time queued: for a system whose sleeps are
    // coarse (Windows' timer ticks every 15.6 ms unless asked otherwise), so that a sleep that
    // overshoots does not leave the line idle. 0 (the default): one frame, nothing more.
    void SetMinimumLead(std::uint64_t us) noexcept { minimumLeadUs_ = us; }

    // The peer answered, so what was written has left the line: the estimate starts afresh.
    void Forget() noexcept { lineFreeAtUs_ = 0; }

    // Nanoseconds one byte takes on the wire (0: pacing off).
    std::uint64_t ByteNs() const noexcept { return byteNs_; }

private:
    std::uint64_t byteNs_ = 0;
    // When everything written so far will have left the line, by the estimate.
    std::uint64_t lineFreeAtUs_ = 0;
    std::uint64_t minimumLeadUs_ = 0;
};

}  // namespace krt::platform
