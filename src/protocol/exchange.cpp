// SPDX-License-Identifier: MIT
#include "protocol/exchange.h"

#include <cassert>
#include <cstring>

#include "protocol/dispatch.h"
#include "protocol/in_step.h"

namespace krt::protocol {

// Runs a command as one send and one receive. Parameter bytes gathered in Params go behind the
// code byte into a packet body, and the answer is parsed into a result code. Both halves take
// their lengths and waits from the instruction's table row, so they must be given the same
// instruction.
Params &Params::U8(int value) {
    // A byte that no longer fits is dropped and size_ stays put, so the array is never overrun.
    if (size_ < static_cast<int>(bytes_.size())) bytes_[size_++] = static_cast<std::uint8_t>(value);
    return *this;
}

Params &Params::U16(int value) {
    // U8 keeps the low eight bits: 0x1234 is stored as 0x12, then 0x34.
    return U8(value >> 8).U8(value);
}

Params &Params::Bytes(const std::uint8_t *bytes, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) U8(bytes[i]);
    return *this;
}

std::uint8_t CodeOf(const DeviceHandle *handle, Instruction instruction) {
    const InstructionInfo &info = InfoOf(instruction);
    if (!info.addsOffset) return info.baseCode;
    return static_cast<std::uint8_t>(info.baseCode + GetCodeOffset(handle));
}

int SendCommand(DeviceHandle *handle, std::uint32_t address, Instruction instruction,
                const Params &params) {
    const InstructionInfo &info = InfoOf(instruction);
    assert(params.size() == info.payloadLength - 1);
    // What an earlier call left the module sending must pass before this command goes out.
    if (IsLive(handle) && handle->outOfStep) {
        const int inStep = BringInStep(handle, address, kCommandWait);
        if (inStep != 0) return inStep;
    }
    std::uint8_t payload[kMaxPayloadLength] = {};
    payload[0] = CodeOf(handle, instruction);
    std::memcpy(payload + 1, params.data(), static_cast<std::size_t>(params.size()));
    std::uint8_t body[kBufferSize] = {};
    BuildPacketBody(body, PID_COMMAND, info.payloadLength, payload);
    if (SendPacket(handle, address, body) != 0) return 0;
    // Cut short or cancelled on the way, it may still have reached the module whole.
    MarkOutOfStep(handle, AckLengthField(info.replyData));
    return -1;
}

int ReceiveAck(DeviceHandle *handle, Instruction instruction, Reply &reply) {
    const InstructionInfo &info = InfoOf(instruction);
    if (ReceivePacket(handle, reply.body.data(), info.replySize, info.waitMs) == 0) {
        // No answer in time, or none whole: it may yet come, after the wait.
        if (IsLive(handle) && !handle->lineGone && !handle->frameRefused)
            MarkOutOfStep(handle, AckLengthField(info.replyData));
        return -2;
    }
    reply.received = true;
    const int code = ParseAck(PID_ACK, reply.body.data());
    // Not an acknowledgement: the module was still sending something else.
    if (code == -3) MarkOutOfStep(handle, 0);
    return code;
}

int RunCommand(DeviceHandle *handle, std::uint32_t address, Instruction instruction,
               const Params &params, Reply &reply) {
    const int sent = SendCommand(handle, address, instruction, params);
    // With nothing sent, waiting for a reply would only use up the instruction's wait.
    if (sent != 0) return sent;
    return ReceiveAck(handle, instruction, reply);
}

}  // namespace krt::protocol
