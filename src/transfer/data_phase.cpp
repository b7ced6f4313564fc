// SPDX-License-Identifier: MIT
#include "transfer/data_phase.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "protocol/dispatch.h"
#include "protocol/exchange.h"
#include "protocol/in_step.h"
#include "protocol/packet.h"
#include "settings/process_values.h"

namespace krt::transfer {
namespace {

using protocol::PID_ACK;
using protocol::PID_DATA;
using protocol::PID_END;

// The largest data packet the host sends: the biggest packet size the module knows.
inline constexpr int kMaxPacketSize = 256;
// Receives of the data phase take the acknowledgement's reply size.
inline constexpr int kDataReplySize = 64;

// A download that stopped half-way leaves the module waiting for the rest, and maybe
// answering it later: the next command makes sure the line is in step.
int FailedDownload(DeviceHandle *handle) {
    protocol::MarkOutOfStep(handle, 0);
    return -1;
}

int Clamp(std::size_t value) {
    return static_cast<int>(std::min<std::size_t>(value, 0x7FFFFFFF));
}

// Pauses `ms` of idle line after the packet just sent: the pause starts once the packet has
// left the line, so that the module has the whole of it between two packets. False when a
// cancel ended it.
bool PauseAfterSent(DeviceHandle *handle, std::uint32_t ms) {
    if (!protocol::IsLive(handle)) return protocol::PauseUnlessCancelled(handle, ms);
    if (protocol::StopForCancel(handle)) return false;
    if (!platform::Active().SerialPauseAfterSent(handle->hDevice, ms,
                                                 protocol::CancelSignal(handle))) {
        protocol::StopForCancel(handle);
        return false;
    }
    return !protocol::StopForCancel(handle);
}

}  // namespace

void ReportProgress(DeviceHandle *handle, std::size_t bytesDone, std::size_t bytesExpected) {
    const int done = Clamp(std::min(bytesDone, bytesExpected));
    const int expected = Clamp(bytesExpected);
    // The handle's own hook replaces the process-wide one for its transfers.
    if (protocol::IsLive(handle) && handle->progress != nullptr) {
        handle->progress(handle, done, expected, handle->progressContext);
        return;
    }
    const ProcessValues &values = Process();
    if (values.progress != nullptr) values.progress(done, expected, values.progressContext);
}

ReceivedData ReceiveData(DeviceHandle *handle, std::uint8_t *destination, std::size_t capacity,
                         std::size_t expected, const UploadRules &rules) {
    ReceivedData up;
    const std::uint32_t start = platform::Active().TickCount();
    protocol::Reply reply;
    // The payload of an accepted frame lies in the body from byte 3 on; the body holds no
    // more than this, whatever a length field says.
    const std::size_t bodyRoom = reply.body.size() - 3;
    // A failed phase leaves the module sending the rest of it: read and dropped here, so that
    // the next command finds the line in step. A cancelled one returns at once instead (the
    // next send drains it).
    const auto fail = [&](bool drain) {
        up.result = -2;
        if (drain && !handle->cancelled) protocol::DrainDataPhase(handle, kDataWait);
        // The drain may have ended before the module did: the next command makes sure.
        protocol::MarkOutOfStep(handle, 0);
        return up;
    };
    for (;;) {
        // Each packet is awaited kDataWait in all, header and rest; an upload bound to
        // kDataWait as a whole gives each packet only what is left of it.
        std::uint32_t limit = kDataWait;
        if (rules.timeLimited) {
            const std::uint32_t elapsed = platform::Active().TickCount() - start;
            if (elapsed > kDataWait) return fail(true);
            limit = kDataWait - elapsed;
        }
        reply.body.fill(0);
        if (protocol::ReceivePacket(handle, reply.body.data(), kDataReplySize, kDataWait, limit) ==
            0)
            return fail(true);
        const int pid = reply.body[0];
        const int field = protocol::LengthField(reply.body.data());
        const std::size_t n = std::min<std::size_t>(field >= 2 ? field - 2 : 0, bodyRoom);
        if (pid == PID_ACK && n > 0 && reply.body[3] != 0 && up.result == 0)
            up.result = rules.failedAckResult;

        const std::size_t room = capacity - up.kept;
        const std::size_t take = std::min(n, room);
        if (take > 0) std::memcpy(destination + up.kept, reply.body.data() + 3, take);
        up.kept += take;
        if (n > take && up.result == 0) up.result = -2;
        ReportProgress(handle, up.kept, expected);

        if (rules.timeLimited && platform::Active().TickCount() - start > kDataWait)
            return fail(pid != PID_END);
        if (pid == PID_END) {
            up.ended = true;
            return up;
        }
    }
}

int SendData(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *data,
             std::size_t count, std::uint32_t pauseMs) {
    const int size = protocol::GetPacketSize(handle);
    if (size < 1 || size > kMaxPacketSize) return -1;
    const auto packet = static_cast<std::size_t>(size);
    std::uint8_t body[protocol::kBufferSize];
    std::size_t done = 0;
    while (count - done > packet) {
        std::memset(body, 0, sizeof body);
        protocol::BuildPacketBody(body, PID_DATA, size, data + done);
        if (protocol::SendPacket(handle, address, body) == 0) return FailedDownload(handle);
        done += packet;
        ReportProgress(handle, done, count);
        // Idle line after the packet, not time while it is still on the wire; a cancel ends
        // it. The other packets follow each other with the line kept busy.
        if (pauseMs != 0 && !PauseAfterSent(handle, pauseMs)) return FailedDownload(handle);
    }
    std::memset(body, 0, sizeof body);
    // An empty end packet still needs a payload pointer the builder accepts.
    static const std::uint8_t kNothing = 0;
    const std::uint8_t *rest = count > done ? data + done : &kNothing;
    protocol::BuildPacketBody(body, PID_END, static_cast<int>(count - done), rest);
    if (protocol::SendPacket(handle, address, body) == 0) return FailedDownload(handle);
    ReportProgress(handle, count, count);
    return 0;
}

}  // namespace krt::transfer
