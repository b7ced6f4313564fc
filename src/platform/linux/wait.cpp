// SPDX-License-Identifier: MIT
#include "platform/linux/wait.h"

#include <poll.h>
#include <time.h>

#include <cerrno>

#include "platform/platform.h"

namespace krt::platform::posix {
namespace {

int PollTimeout(const Deadline &deadline, bool *expired) {
    *expired = false;
    if (!deadline.bounded) return -1;
    const std::uint64_t now = NowMs();
    if (now >= deadline.at) {
        *expired = true;
        return 0;
    }
    const std::uint64_t left = deadline.at - now;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

int CancelFd(const CancelEvent *cancel) {
    if (cancel == nullptr || cancel->Waitable() == CancelEvent::kNone) return -1;
    return static_cast<int>(cancel->Waitable());
}

}  // namespace

std::uint64_t NowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

std::uint64_t NowMs() {
    return NowUs() / 1000u;
}

Deadline::Deadline(int timeoutMs)
    : bounded(timeoutMs >= 0),
      at(NowMs() + static_cast<std::uint64_t>(timeoutMs < 0 ? 0 : timeoutMs)) {}

Wait WaitFor(int fd, short events, const CancelEvent *cancel, const Deadline &deadline) {
    const int cancelFd = CancelFd(cancel);
    for (;;) {
        if (cancel != nullptr && cancel->Requested()) return Wait::kCancelled;
        bool expired = false;
        const int timeoutMs = PollTimeout(deadline, &expired);
        pollfd p[2] = {{fd, events, 0}, {cancelFd, POLLIN, 0}};
        const nfds_t count = cancelFd >= 0 ? 2 : 1;
        // An expired deadline still looks once (timeout 0), so that a cancel raised just now
        // is told apart from a plain time-out.
        const int r = poll(p, count, timeoutMs);
        if (r > 0) {
            if (count == 2 && (p[1].revents & POLLIN) != 0) {
                if (cancel->Absorb()) return Wait::kCancelled;
                if ((p[0].revents & events) == 0) continue;
            }
            if ((p[0].revents & events) != 0) return Wait::kReady;
            if ((p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return Wait::kLineGone;
            continue;
        }
        if (r < 0 && errno != EINTR) {
            NoteOsError();
            return Wait::kLineGone;
        }
        // r == 0: the time is up, which the check at the top confirms against the clock
        // (poll counts whole milliseconds and may wake a little early).
        if (expired) return Wait::kTimedOut;
    }
}

bool SleepUnlessCancelled(std::uint64_t us, const CancelEvent *cancel) {
    const int cancelFd = CancelFd(cancel);
    const std::uint64_t end = NowUs() + us;
    for (;;) {
        if (cancel != nullptr && cancel->Requested()) return false;
        const std::uint64_t now = NowUs();
        if (now >= end) return true;
        const std::uint64_t left = end - now;
        const timespec wait{static_cast<time_t>(left / 1000000),
                            static_cast<long>((left % 1000000) * 1000)};
        pollfd p{cancelFd, POLLIN, 0};
        // ppoll with no descriptor (-1 is ignored) is a sleep that a signal shortens.
        const int r = ppoll(&p, 1, &wait, nullptr);
        if (r > 0 && (p.revents & POLLIN) != 0 && cancel->Absorb()) return false;
        if (r < 0 && errno != EINTR) {
            // ppoll itself failed: sleep out what is left without watching the cancel.
            timespec ts = wait;
            while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
            }
            return true;
        }
    }
}

}  // namespace krt::platform::posix
