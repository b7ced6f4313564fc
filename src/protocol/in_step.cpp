// SPDX-License-Identifier: MIT
#include "protocol/in_step.h"

#include <array>

#include "platform/platform.h"
#include "protocol/dispatch.h"
#include "protocol/exchange.h"
#include "protocol/instructions.h"
#include "protocol/packet.h"

namespace krt::protocol {
namespace {

// The probes, each a command that every module answers with data, harmless to repeat, and
// with an answer of its own length: a template count (2 bytes), random bytes (4), the first
// index-table block (32). Of those whose answers are not owed, the first is sent.
// The index-table read names block 0 (its parameter byte stays 0).
using Probe = Instruction;
inline constexpr std::array<Probe, 3> kProbes{
    {Instruction::TemplateNum, Instruction::GetRandomData, Instruction::ReadIndexTable}};

int ProbeLengthField(Probe probe) {
    return AckLengthField(InfoOf(probe).replyData);
}

// Failed receives in a row that took no time at all: a link that fails so brings nothing
// more, however long one waits. Many, since a raw link reading the rest of an upload in
// pieces of an acknowledgement's size fails each of them (an image is 1152 such pieces),
// possibly within one tick.
inline constexpr int kInstantFailures = 10000;

// The answer is awaited at most this long after the probe went out and after each frame that
// passed before it, never longer than kLongestMs in all.
inline constexpr std::uint32_t kAnswerWaitMs = kCommandWait;
inline constexpr std::uint32_t kLongestMs = LONG_WAIT;

platform::Platform &Os() {
    return platform::Active();
}

// What is left of the wait, 0 when it is over.
std::uint32_t Left(std::uint32_t start, std::uint32_t lastFrame, std::uint32_t waitMs) {
    const std::uint32_t now = Os().TickCount();
    const std::uint32_t sinceStart = now - start;
    const std::uint32_t sinceFrame = now - lastFrame;
    if (sinceStart >= kLongestMs || sinceFrame >= waitMs) return 0;
    const std::uint32_t byFrame = waitMs - sinceFrame;
    const std::uint32_t byStart = kLongestMs - sinceStart;
    return byFrame < byStart ? byFrame : byStart;
}

// Reads and drops frames until the module's answer to `probe` (or, with none, until no frame
// came for the wait). True when the answer came.
bool AwaitAnswer(DeviceHandle *handle, const Probe *probe, std::uint32_t waitMs) {
    const InstructionInfo &info = InfoOf(probe != nullptr ? *probe : Instruction::TemplateNum);
    const std::uint32_t start = Os().TickCount();
    std::uint32_t lastFrame = start;
    int instant = 0;
    for (;;) {
        const std::uint32_t left = Left(start, lastFrame, waitMs);
        if (left == 0) return false;
        Reply reply;
        const std::uint32_t before = Os().TickCount();
        // Never exactly the long wait, which the USB link would take for 1 ms.
        const std::uint32_t wait = left < waitMs ? left : waitMs;
        if (ReceivePacket(handle, reply.body.data(), info.replySize, wait, left) != 0) {
            instant = 0;
            if (probe != nullptr && reply.At(0) == PID_ACK &&
                LengthField(reply.body.data()) == ProbeLengthField(*probe))
                return true;
            lastFrame = Os().TickCount();  // a stale frame went by: the module is still at it
            continue;
        }
        // A frame the link refused (a piece of one, cut by a purge) lets the wait go on; a
        // cancel or a line that is gone end it.
        if (handle->cancelled || handle->lineGone || StopForCancel(handle)) return false;
        instant = Os().TickCount() == before ? instant + 1 : 0;
        if (instant >= kInstantFailures) return false;
    }
}

// The module holds the piece of a frame cut short until its gap between bytes has passed.
bool WaitForFrameGap(DeviceHandle *handle) {
    if (!handle->frameCut) return true;
    const std::uint32_t since = Os().TickCount() - handle->frameCutAt;
    if (since < kModuleFrameGapMs && !PauseUnlessCancelled(handle, kModuleFrameGapMs - since))
        return false;
    handle->frameCut = false;
    return true;
}

}  // namespace

void MarkOutOfStep(DeviceHandle *handle, int lengthField) {
    if (!IsLive(handle)) return;
    handle->outOfStep = true;
    for (std::size_t i = 0; i < kProbes.size(); ++i)
        if (ProbeLengthField(kProbes[i]) == lengthField)
            handle->owedProbes = static_cast<std::uint8_t>(handle->owedProbes | (1u << i));
}

int BringInStep(DeviceHandle *handle, std::uint32_t address, std::uint32_t waitMs) {
    if (waitMs > kAnswerWaitMs || waitMs == 0) waitMs = kAnswerWaitMs;
    if (!WaitForFrameGap(handle)) return -1;
    const Probe *probe = nullptr;
    std::size_t index = 0;
    for (; index < kProbes.size(); ++index) {
        if ((handle->owedProbes & (1u << index)) == 0) {
            probe = &kProbes[index];
            break;
        }
    }
    if (probe == nullptr) {
        // Every probe's answer may still come, so none could be told apart: wait until the
        // module has been silent for a whole wait; by then it owes nothing it will send. The
        // next command probes again.
        if (!AwaitAnswer(handle, nullptr, waitMs) && !handle->cancelled && !handle->lineGone)
            handle->owedProbes = 0;
        return -2;
    }
    const InstructionInfo &info = InfoOf(*probe);
    std::uint8_t payload[2] = {CodeOf(handle, *probe), 0};
    std::uint8_t body[kBufferSize] = {};
    BuildPacketBody(body, PID_COMMAND, info.payloadLength, payload);
    // Until its answer has come, the module owes it: also when the send failed, since part
    // or all of the frame may have reached the module.
    handle->owedProbes = static_cast<std::uint8_t>(handle->owedProbes | (1u << index));
    if (SendPacket(handle, address, body) == 0) return -1;
    if (!AwaitAnswer(handle, probe, waitMs)) return -2;
    handle->outOfStep = false;
    handle->owedProbes = 0;
    return 0;
}

}  // namespace krt::protocol
