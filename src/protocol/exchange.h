/* SPDX-License-Identifier: MIT */
// The one command exchange every module command runs: zeroed buffers, payload (instruction
// code plus the handle's instruction-code offset, parameters big-endian), BuildPacketBody,
// SendPacket (failure: -1), ReceivePacket (failure: -2), ParseAck (not an acknowledgement: -3, else
// the module's confirmation code). Commands state only what differs: the instruction, its
// parameters and what they read out of the reply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/device_handle.h"
#include "protocol/instructions.h"
#include "protocol/packet.h"

namespace krt::protocol {

// The parameters after the code byte, written big-endian.
class Params {
public:
    Params &U8(int value);
    Params &U16(int value);
    Params &Bytes(const std::uint8_t *bytes, std::size_t count);

    const std::uint8_t *data() const { return bytes_.data(); }
    int size() const { return size_; }

private:
    std::array<std::uint8_t, kMaxPayloadLength - 1> bytes_{};
    int size_ = 0;
};

// A command's reply buffer, zeroed at the start. It holds the incoming body of the accepted
// frame: identifier, length field, confirmation code at byte 3, reply data from byte 4 on.
// 1024 bytes, so that the 512-byte replies of the index-table and notepad reads fit.
struct Reply {
    std::array<std::uint8_t, 1024> body{};
    // A frame was received and accepted: the result is the module's code or -3.
    bool received = false;

    std::uint8_t At(std::size_t index) const { return body[index]; }
    int U16At(std::size_t index) const { return body[index] * 256 + body[index + 1]; }
    const std::uint8_t *Data() const { return body.data() + 4; }
};

// The instruction code as sent on `handle`: base code plus the handle's offset, modulo 256
// (the fixed flag-clearing code excepted). A handle that is not live counts as offset 0; its
// send fails anyway.
std::uint8_t CodeOf(const DeviceHandle *handle, Instruction instruction);

// Builds and sends the command body, after bringing the line back in step when an earlier
// call left it out of step (in_step.h). Returns 0; -1 when SendPacket failed; -2 when the
// module did not come back in step in time (nothing was sent).
int SendCommand(DeviceHandle *handle, std::uint32_t address, Instruction instruction,
                const Params &params);

// Receives the acknowledgement with the instruction's reply size and wait. Returns -2 when
// nothing acceptable arrived, else ParseAck's result.
int ReceiveAck(DeviceHandle *handle, Instruction instruction, Reply &reply);

// SendCommand then ReceiveAck.
int RunCommand(DeviceHandle *handle, std::uint32_t address, Instruction instruction,
               const Params &params, Reply &reply);

inline int RunCommand(DeviceHandle *handle, std::uint32_t address, Instruction instruction,
                      Reply &reply) {
    return RunCommand(handle, address, instruction, Params{}, reply);
}

}  // namespace krt::protocol
