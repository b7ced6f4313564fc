#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "pty.h"
#include "pty_baud.h"

namespace krt::sim {

PtyServer::PtyServer(ModuleOptions module, ServerOptions options)
    : module_(module), options_(std::move(options)) {}

PtyServer::~PtyServer() {
    Stop();
}

bool PtyServer::Start() {
    if (!OpenRawPty(0, master_, slave_, slavePath_)) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    if (!options_.linkPath.empty()) {
        if (!PlaceLink(options_.linkPath, slavePath_)) return false;
        linked_ = true;
    }
    thread_ = std::thread([this] { Serve(); });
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
    if (fault.IsDataPhase())
        module_.InjectDataFault(fault);
    else
        faults_.push_back(fault);
}

void PtyServer::SetPersistentFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fault.IsDataPhase()) {
        module_.SetPersistentDataFault(fault);
        return;
    }
    persistent_ = true;
    persistentFault_ = fault;
}

void PtyServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    persistent_ = false;
    module_.ClearDataFaults();
}

std::vector<std::uint8_t> PtyServer::RawReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_;
}

std::vector<Frame> PtyServer::Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return module_.received();
}

void PtyServer::ClearRecords() {
    std::lock_guard<std::mutex> lock(mutex_);
    raw_.clear();
}

bool PtyServer::WaitStop(std::uint32_t ms) {
    pollfd p{wake_[0], POLLIN, 0};
    return poll(&p, 1, static_cast<int>(ms)) > 0;
}

void PtyServer::WriteBytes(const std::uint8_t *bytes, std::size_t count) {
    const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
    if (baud == 0) {
        std::size_t done = 0;
        while (done < count) {
            const ssize_t n = write(master_, bytes + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    // One start bit, eight data bits, two stop bits. The line's time runs on from one reply
    // to the next (the packets of a data phase follow each other with no gap), so a sleep
    // that overran is made up for by the next bytes instead of adding up; after the line was
    // idle it starts afresh.
    const auto perByte = std::chrono::nanoseconds(11'000'000'000LL / baud);
    const auto now = std::chrono::steady_clock::now();
    if (sendDue_ + std::chrono::milliseconds(2) < now) sendDue_ = now;
    for (std::size_t i = 0; i < count; ++i) {
        if (write(master_, bytes + i, 1) != 1) return;
        sendDue_ += perByte;
        std::this_thread::sleep_until(sendDue_);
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
    vanished_ = true;
}

void PtyServer::SendReply(std::vector<std::uint8_t> reply) {
    Fault fault;
    bool faulty = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!faults_.empty()) {
            fault = faults_.front();
            faults_.pop_front();
            faulty = true;
        } else if (persistent_) {
            fault = persistentFault_;
            faulty = true;
        }
    }
    if (faulty) {
        switch (fault.kind) {
            case Fault::Kind::Silence:
                return;
            case Fault::Kind::StrayBytes:
                reply.insert(reply.begin(), fault.bytes.begin(), fault.bytes.end());
                break;
            case Fault::Kind::BadChecksum:
                reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
                break;
            case Fault::Kind::Stall:
                if (fault.count < static_cast<int>(reply.size()))
                    reply.resize(static_cast<std::size_t>(fault.count));
                break;
            case Fault::Kind::OverLong:
                reply.resize(9);
                reply[7] = 0x02;
                reply[8] = 0x00;
                break;
            case Fault::Kind::Late:
                if (WaitStop(fault.delayMs)) return;
                break;
            case Fault::Kind::Vanish:
                if (WaitStop(fault.delayMs)) return;
                HangUp();
                return;
            case Fault::Kind::WrongPid: {
                reply[6] = fault.pid;
                unsigned sum = 0;
                for (std::size_t i = 6; i + 2 < reply.size(); ++i) sum += reply[i];
                reply[reply.size() - 2] = static_cast<std::uint8_t>(sum >> 8);
                reply.back() = static_cast<std::uint8_t>(sum);
                break;
            }
            default:  // data-phase faults are the module's
                break;
        }
    }
    WriteBytes(reply.data(), reply.size());
}

// Hands bytes the host sent to the module and sends its replies.
void PtyServer::Deliver(const std::uint8_t *bytes, std::size_t count) {
    // A module clocked at another rate than the host's makes noise of every byte and answers
    // nothing.
    if (AtWrongRate()) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) raw_.push_back(Garbled(bytes[i]));
        return;
    }
    std::vector<std::vector<std::uint8_t>> replies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < count; ++i) {
            raw_.push_back(bytes[i]);
            if (auto frame = reader_.Feed(bytes[i])) {
                for (auto &reply : module_.Handle(*frame)) replies.push_back(std::move(reply));
            }
        }
    }
    for (auto &reply : replies) {
        if (vanished_) break;
        SendReply(std::move(reply));
    }
}

// Paced, the module takes the host's bytes no faster than the line would carry them: what
// the host writes is read from the terminal at once (so the host's writes never wait on a
// full terminal buffer, which a real line's driver would not let happen byte by byte) and
// handed to the module as each byte's time on the line has passed. The line's time runs on
// from the last byte while bytes keep coming, and starts afresh after it went idle.
void PtyServer::Serve() {
    using Clock = std::chrono::steady_clock;
    // Pacing sleeps for a byte's time (11 us at 1 Mbaud); the default slack of 50 us would
    // make each wake late by several bytes.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::deque<std::uint8_t> pending;
    Clock::time_point lineFree{};
    for (;;) {
        const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
        const auto perByte = std::chrono::nanoseconds(
            baud == 0 ? 0 : 11'000'000'000LL / static_cast<long long>(baud));
        timespec wait{};
        timespec *timeout = nullptr;
        if (!pending.empty()) {
            const auto left = std::max(Clock::duration::zero(), lineFree + perByte - Clock::now());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeout = &wait;
        }
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        const int ready = ppoll(fds, 2, timeout, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) != 0) {
            std::uint8_t buffer[512];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n > 0 && baud == 0) {
                Deliver(buffer, static_cast<std::size_t>(n));
                if (vanished_) return;
                continue;
            }
            if (n > 0) {
                if (pending.empty()) lineFree = std::max(lineFree, Clock::now());
                pending.insert(pending.end(), buffer, buffer + n);
            } else if (pending.empty() && WaitStop(10)) {
                return;
            }
        } else if (ready > 0 && pending.empty()) {
            // No client holds the line open and nothing to read: wait a little for one.
            if (WaitStop(10)) return;
            continue;
        }
        // The bytes whose time on the line has passed.
        std::vector<std::uint8_t> due;
        const auto now = Clock::now();
        while (!pending.empty() && lineFree + perByte <= now) {
            lineFree += perByte;
            due.push_back(pending.front());
            pending.pop_front();
        }
        if (!due.empty()) Deliver(due.data(), due.size());
        if (vanished_) return;
    }
}

}  // namespace krt::sim
