#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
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
    // Non-blocking, so that a host that does not read never holds the serving thread in write.
    if (!OpenRawPty(O_NONBLOCK, master_, slave_, slavePath_)) return false;
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    if (!options_.linkPath.empty()) {
        if (!PlaceLink(options_.linkPath, slavePath_)) return false;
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

void PtyServer::InjectFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void PtyServer::SetPersistentFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    persistent_ = true;
    persistentFault_ = fault;
}

void PtyServer::ClearFaults() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    persistent_ = false;
}

std::vector<std::uint8_t> PtyServer::RawReceived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {raw_.begin(), raw_.end()};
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

int PtyServer::FlushWaitMs() const {
    const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
    if (baud == 0) return 0;
    const auto wait = due_ + ByteTime(baud) - Clock::now();
    if (wait <= Clock::duration::zero()) return 0;
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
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
        }
    }
    Queue(reply);
    Flush();
}

void PtyServer::Serve() {
    for (;;) {
        short events = POLLIN;
        int timeout = -1;
        if (!pending_.empty()) {
            timeout = FlushWaitMs();
            if (timeout == 0) {
                events |= POLLOUT;
                timeout = -1;
            }
        }
        pollfd fds[2] = {{master_, events, 0}, {wake_[0], POLLIN, 0}};
        const int ready = poll(fds, 2, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLOUT) != 0 || ready == 0) Flush();
        if ((fds[0].revents & POLLIN) != 0) {
            if (!ReadInput() && WaitStop(10)) return;
            if (vanished_) return;
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) {
            // No client holds the line open and nothing to read: wait a little for one.
            if (WaitStop(10)) return;
        }
    }
}

bool PtyServer::ReadInput() {
    std::uint8_t buffer[512];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    const auto at = FrameReader::Clock::now();
    std::vector<std::vector<std::uint8_t>> replies;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (ssize_t i = 0; i < n; ++i) {
            if (raw_.size() >= kRawRecordLimit) raw_.pop_front();
            raw_.push_back(buffer[i]);
            if (auto frame = reader_.Feed(buffer[i], at)) {
                for (auto &reply : module_.Handle(*frame)) replies.push_back(std::move(reply));
            }
        }
    }
    for (auto &reply : replies) {
        if (vanished_) break;
        SendReply(std::move(reply));
    }
    return true;
}

}  // namespace krt::sim
