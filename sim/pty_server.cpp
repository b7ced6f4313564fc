#include "pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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
    // One start bit, eight data bits, two stop bits.
    const auto perByte = std::chrono::nanoseconds(11'000'000'000LL / baud);
    auto due = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
        if (write(master_, bytes + i, 1) != 1) return;
        due += perByte;
        std::this_thread::sleep_until(due);
    }
}

// A real module takes the host's bytes no faster than the line carries them. The host's
// writes land in the terminal's buffer at once; holding the next read back until the bytes
// read so far would have arrived makes a long download fill that buffer and wait, as on a
// real line. A pause on the host's side is not made up for later.
void PtyServer::PaceReceived(std::size_t count) {
    const std::uint32_t baud = options_.pace ? TerminalBaud(slave_) : 0;
    if (baud == 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (receiveDue_ < now) receiveDue_ = now;
    receiveDue_ += std::chrono::nanoseconds(11'000'000'000LL * static_cast<long long>(count) /
                                            static_cast<long long>(baud));
    std::this_thread::sleep_until(receiveDue_);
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

void PtyServer::Serve() {
    for (;;) {
        pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            // No client holds the line open and nothing to read: wait a little for one.
            if (WaitStop(10)) return;
            continue;
        }
        std::uint8_t buffer[512];
        const ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) {
            if (WaitStop(10)) return;
            continue;
        }
        PaceReceived(static_cast<std::size_t>(n));
        std::vector<std::vector<std::uint8_t>> replies;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (ssize_t i = 0; i < n; ++i) {
                raw_.push_back(buffer[i]);
                if (auto frame = reader_.Feed(buffer[i])) {
                    for (auto &reply : module_.Handle(*frame)) replies.push_back(std::move(reply));
                }
            }
        }
        for (auto &reply : replies) {
            if (vanished_) break;
            SendReply(std::move(reply));
        }
        if (vanished_) return;
    }
}

}  // namespace krt::sim
