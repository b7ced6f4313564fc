// SPDX-License-Identifier: MIT
#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>

#include "pty.h"
#include "pty_baud.h"
#include "reply_fault.h"

namespace krt::sim {

PtyServer::PtyServer(ModuleOptions module, ServerOptions options)
    : module_(AtLineRate(module, options.baud)), options_(std::move(options)) {}

PtyServer::~PtyServer() {
    Stop();
}

bool PtyServer::Start() {
    // Non-blocking, so that a host that does not read never holds the serving thread in write.
    if (!OpenRawPty(O_NONBLOCK, master_, slave_, slavePath_)) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    if (!options_.linkPath.empty()) {
        if (!PlaceLink(options_.linkPath, slavePath_, options_.forceLink, &linkError_))
            return false;
        linked_ = true;
    }
    // The thread inherits a mask that blocks the stop signals, so that they always reach the
    // program's own thread, which waits for them.
    sigset_t stopSignals, previous;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, &previous);
    thread_ = std::thread([this] { Serve(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
}

void PtyServer::Stop() {
    if (thread_.joinable()) {
        const char byte = 1;
        (void)!write(wake_[1], &byte, 1);
        thread_.join();
    }
    if (linked_) RemoveLink(options_.linkPath, slavePath_);
    linked_ = false;
    for (int *fd : {&master_, &slave_, &wake_[0], &wake_[1]}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

// Faults of a data phase shape the packets the module builds, so the module keeps them; the
// others apply here, one reply frame each.
void PtyServer::InjectFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.Inject(module_, fault);
}

void PtyServer::SetPersistentFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.SetPersistent(module_, fault);
}

void PtyServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.Clear(module_);
}

std::vector<std::uint8_t> PtyServer::RawReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {raw_.begin(), raw_.end()};
}

std::vector<PtyServer::IdleGap> PtyServer::IdleGaps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {gaps_.begin(), gaps_.end()};
}

void PtyServer::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.clear();
    gaps_.clear();
}

bool PtyServer::WaitStop(std::uint32_t ms) {
    pollfd p{wake_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms)) > 0;
}

namespace {

// The time one byte takes on the line at `baud`: one start bit, eight data bits, two stop
// bits.
std::chrono::nanoseconds ByteTime(std::uint32_t baud) {
    return std::chrono::nanoseconds(11'000'000'000LL / baud);
}

}  // namespace

void PtyServer::Queue(const std::vector<std::uint8_t> &bytes) {
    if (pending_.empty()) due_ = std::max(due_, Clock::now());
    const std::size_t room = kPendingOutputLimit - pending_.size();
    const std::size_t taken = std::min(room, bytes.size());
    pending_.insert(pending_.end(), bytes.begin(),
                    bytes.begin() + static_cast<std::ptrdiff_t>(taken));
}

// To the nanosecond: a wait rounded up to whole milliseconds would hold every byte of a fast
// line back by up to a millisecond.
std::chrono::nanoseconds PtyServer::FlushWait() const {
    const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
    if (baud == 0) return std::chrono::nanoseconds::zero();
    const auto wait = due_ + ByteTime(baud) - Clock::now();
    if (wait <= Clock::duration::zero()) return std::chrono::nanoseconds::zero();
    return std::chrono::ceil<std::chrono::nanoseconds>(wait);
}

// Writes what the pseudo-terminal takes now. With pacing, due_ is when the next byte starts
// on the line, and a byte is written once the line would have carried all of it.
void PtyServer::Flush() {
    const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
    while (!pending_.empty()) {
        std::size_t count = std::min<std::size_t>(pending_.size(), 4096);
        if (baud != 0) {
            const auto carried = static_cast<std::size_t>((Clock::now() - due_) / ByteTime(baud));
            if (carried == 0) return;
            count = std::min(count, carried);
        }
        std::uint8_t chunk[4096];
        std::copy_n(pending_.begin(), count, chunk);
        const ssize_t n = write(master_, chunk, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // full (EAGAIN): poll says when it takes more
        pending_.erase(pending_.begin(), pending_.begin() + n);
        if (baud != 0) due_ += ByteTime(baud) * n;
    }
}

bool PtyServer::FlushAll() {
    for (;;) {
        Flush();
        if (pending_.empty() || vanished_) return false;
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(FlushWait()).count();
        if (WaitStop(static_cast<std::uint32_t>(wait < 1 ? 1 : wait))) return true;
    }
}

bool PtyServer::AtWrongRate() const {
    return options_.baud != 0 && TerminalBaud(slave_) != options_.baud;
}

// What a receiver clocked at the wrong rate makes of a byte: a fixed scramble, so that the
// record of received bytes is the same on every run.
static std::uint8_t Garbled(std::uint8_t byte) {
    return static_cast<std::uint8_t>((byte * 0x9Du) ^ 0xA5u);
}

void PtyServer::HangUp() {
    // Closing the master side hangs up every open of the slave: reads give EIO or end of
    // file and poll reports POLLHUP, as for an adapter pulled from its socket.
    for (int *fd : {&master_, &slave_}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    pending_.clear();  // the line is gone, and what it had not carried with it
    vanished_ = true;
}

void PtyServer::SendReply(std::vector<std::uint8_t> reply) {
    Fault fault;
    bool faulty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        faulty = faults_.Next(fault);
    }
    if (faulty) {
        const ShapedReply shaped = ShapeReply(fault, reply);
        // What went before is on the line already: only this reply is held back.
        if (shaped.delayMs != 0 && (FlushAll() || WaitStop(shaped.delayMs))) return;
        if (shaped.hangUp) HangUp();
        if (!shaped.send) return;
    }
    Queue(reply);
    Flush();
}

// Hands bytes the host sent to the module and sends its replies.
void PtyServer::Deliver(const std::uint8_t *bytes, std::size_t count) {
    const auto at = FrameReader::Clock::now();
    // A module clocked at another rate than the host's makes noise of every byte and answers
    // nothing.
    if (AtWrongRate()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) Record(Garbled(bytes[i]));
        return;
    }
    std::vector<std::vector<std::uint8_t>> replies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            Record(bytes[i]);
            if (auto frame = reader_.Feed(bytes[i], at)) {
                for (auto &reply : module_.Handle(*frame)) replies.push_back(std::move(reply));
            }
        }
        // A module with a rate of its own answers at the rate of its baud register, once the
        // reply to the write that changed it is out.
        if (options_.baud != 0)
            options_.baud = static_cast<std::uint32_t>(module_.Register(kBaudRegister)) * 9600u;
    }
    for (auto &reply : replies) {
        if (vanished_) break;
        SendReply(std::move(reply));
    }
}

void PtyServer::Record(std::uint8_t byte) {
    if (raw_.size() >= kRawRecordLimit) raw_.pop_front();
    raw_.push_back(byte);
}

// Paced, the module takes the host's bytes no faster than the line would carry them: what
// the host writes is read from the terminal at once (so the host's writes never wait on a
// full terminal buffer, which a real line's driver would not let happen byte by byte) and
// handed to the module as each byte's time on the line has passed. The line's time runs on
// from the last byte while bytes keep coming, and starts afresh after it went idle.
void PtyServer::Serve() {
    // Pacing sleeps for a byte's time (11 us at 1 Mbaud); the default slack of 50 us would
    // make each wake late by several bytes.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // With pacing, the bytes the host sent that are still on their way over the line.
    std::deque<std::uint8_t> arriving;
    Clock::time_point lineFree{};
    for (;;) {
        const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
        const auto perByte = std::chrono::nanoseconds(
            baud == 0 ? 0 : 11'000'000'000LL / static_cast<long long>(baud));
        // Sleep until the next byte arrives over the line or the next reply byte may go out,
        // whichever comes first; reply bytes that may go now wait for room in the terminal.
        short events = POLLIN;
        std::optional<Clock::duration> left;
        if (!arriving.empty())
            left = std::max(Clock::duration::zero(), lineFree + perByte - Clock::now());
        if (!pending_.empty()) {
            const auto flush = FlushWait();
            if (flush == std::chrono::nanoseconds::zero()) {
                events |= POLLOUT;
            } else {
                const auto flushWait = std::chrono::duration_cast<Clock::duration>(flush);
                left = left ? std::min(*left, flushWait) : flushWait;
            }
        }
        timespec wait{};
        timespec *timeout = nullptr;
        if (left) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &wait;
        }
        pollfd fds[2] = {{master_, events, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ppoll(fds, 2, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLOUT) != 0 || ready == 0) Flush();
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint8_t buffer[512];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0 && baud == 0) {
                Deliver(buffer, static_cast<std::size_t>(n));
                if (vanished_) return;
                continue;
            }
            if (n > 0) {
                if (arriving.empty()) {
                    const auto now = Clock::now();
                    // The line was idle from the end of the last byte until now.
                    if (lineFree != Clock::time_point{} && now > lineFree) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (gaps_.size() >= kGapRecordLimit) gaps_.pop_front();
                        gaps_.push_back({lineFree, now});
                    }
                    lineFree = std::max(lineFree, now);
                }
                // What a flood puts on the line beyond a record's worth is lost, as in an
                // overrun receiver.
                const std::size_t room =
                    kRawRecordLimit - std::min(kRawRecordLimit, arriving.size());
                arriving.insert(arriving.end(), buffer,
                                buffer + std::min(room, static_cast<std::size_t>(n)));
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue;
            } else if (arriving.empty() && WaitStop(10)) {
                return;
            }
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0 && arriving.empty()) {
            // No client holds the line open and nothing to read: wait a little for one.
            if (WaitStop(10)) return;
            continue;
        }
        // The bytes whose time on the line has passed.
        std::vector<std::uint8_t> due;
        const auto now = Clock::now();
        while (!arriving.empty() && lineFree + perByte <= now) {
            lineFree += perByte;
            due.push_back(arriving.front());
            arriving.pop_front();
        }
        if (!due.empty()) Deliver(due.data(), due.size());
        if (vanished_) return;
    }
}

}  // namespace krt::sim
