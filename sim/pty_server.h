/* SPDX-License-Identifier: MIT */
// Serves a Module over a pseudo-terminal: the library (or any client, wine included) opens the
// slave side as a serial port. Faults that concern bytes and timing are applied here, to the
// replies the module produces.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault.h"
#include "module.h"
#include "reply_fault.h"

namespace krt::sim {

// The record of received bytes keeps the latest this many.
inline constexpr std::size_t kRawRecordLimit = std::size_t{1} << 20;
// Reply bytes the host has not read yet that wait in the server, beyond what the
// pseudo-terminal holds itself. More are dropped, as bytes on a line that nobody reads are.
inline constexpr std::size_t kPendingOutputLimit = std::size_t{1} << 20;
// The record of idle gaps on the line from the host keeps the latest this many.
inline constexpr std::size_t kGapRecordLimit = 4096;

struct ServerOptions {
    // Send each reply byte, and hand each byte the host sent to the module, no faster than
    // the port's baud rate allows (11 bits a byte).
    bool pace = false;
    // Make a symbolic link at this path to the slave side ("" for none).
    std::string linkPath;
    // Replace a link at linkPath even when it leads to a terminal in use.
    bool forceLink = false;
    // The module's own line rate in bits per second (0: whatever the port is set to). Bytes
    // that arrive while the port is set to another rate are garbled and go unanswered.
    std::uint32_t baud = 0;
};

class PtyServer {
public:
    explicit PtyServer(ModuleOptions module = {}, ServerOptions options = {});
    ~PtyServer();
    PtyServer(const PtyServer &) = delete;
    PtyServer &operator=(const PtyServer &) = delete;

    // Opens the pseudo-terminal and starts serving; false when it cannot. The serving thread
    // takes no signals: SIGINT and SIGTERM reach the thread that started it.
    bool Start();
    void Stop();

    // The slave device path that clients open.
    const std::string &SlavePath() const { return slavePath_; }
    // Why the link could not be made, after Start() failed on it ("" otherwise).
    const std::string &linkError() const { return linkError_; }

    // Faults for the next replies, one each, in order.
    void InjectFault(const Fault &fault);
    // A fault applied to every reply from now on (until ClearFaults).
    void SetPersistentFault(const Fault &fault);
    void ClearFaults();

    // What the module has received, byte by byte (the latest kRawRecordLimit bytes).
    std::vector<std::uint8_t> RawReceived();
    // Paced only: each time the line from the host went idle and bytes came again, when it
    // was idle (from the end of the last byte's time on the line to the arrival of the next
    // byte, on the steady clock), oldest first (the latest kGapRecordLimit).
    struct IdleGap {
        std::chrono::steady_clock::time_point from;
        std::chrono::steady_clock::time_point to;
        std::chrono::nanoseconds length() const { return to - from; }
    };
    std::vector<IdleGap> IdleGaps();
    void ClearRecords();

    // Runs `f` on the module under the server's lock.
    template <typename F>
    void WithModule(F &&f) {
        std::lock_guard<std::mutex> lock(mutex_);
        f(module_);
    }

private:
    using Clock = std::chrono::steady_clock;

    void Serve();
    void SendReply(std::vector<std::uint8_t> reply);
    void Queue(const std::vector<std::uint8_t> &bytes);
    void Flush();
    // Writes every pending byte, at the line's pace; true when asked to stop meanwhile.
    bool FlushAll();
    // How long the server may sleep while reply bytes wait for their time on the line (zero:
    // they may go now).
    std::chrono::nanoseconds FlushWait() const;
    // Whether bytes read now were sent at a rate other than the module's.
    bool AtWrongRate() const;
    void Deliver(const std::uint8_t *bytes, std::size_t count);
    void Record(std::uint8_t byte);   // into the bounded record of received bytes, under mutex_
    bool WaitStop(std::uint32_t ms);  // true when asked to stop
    void HangUp();                    // closes the line for good (the Vanish fault)

    Module module_;
    ServerOptions options_;
    FrameReader reader_;
    std::mutex mutex_;
    ReplyFaults faults_;
    std::deque<std::uint8_t> raw_;
    std::deque<IdleGap> gaps_;  // under mutex_
    // Reply bytes not yet written (serving thread only); with pacing, the next one starts on
    // the line at due_.
    std::deque<std::uint8_t> pending_;
    Clock::time_point due_{};
    int master_ = -1;
    int slave_ = -1;
    int wake_[2] = {-1, -1};
    std::string slavePath_;
    std::string linkError_;
    bool linked_ = false;
    bool vanished_ = false;  // the server thread's own: set and read there only
    std::thread thread_;
};

}  // namespace krt::sim
