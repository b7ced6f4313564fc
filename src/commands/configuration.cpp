// SPDX-License-Identifier: MIT
#include "commands/configuration.h"

#include <algorithm>
#include <cstring>

#include "commands/reply_data.h"
#include "platform/platform.h"
#include "protocol/exchange.h"

namespace krt::commands {
namespace {

using protocol::Instruction;
using protocol::Params;
using protocol::Reply;
using protocol::RunCommand;

inline constexpr int kLargestPacketSizeCode = 3;  // 256-byte data packets
inline constexpr int kPasswordBytes = 4;
// The module's answer after burning that stands for success.
inline constexpr int kBurnDone = 240;
// The user-defined sub-codes that drive the outputs of the LED and sound pattern.
inline constexpr int kOutput4 = 4;
inline constexpr int kOutput3 = 3;
inline constexpr int kOutput5 = 5;

int RunSimple(Instruction instruction, DeviceHandle *handle, std::uint32_t address,
              const Params &params = {}) {
    Reply reply;
    return RunCommand(handle, address, instruction, params, reply);
}

}  // namespace

int WriteRegister(DeviceHandle *handle, std::uint32_t address, int registerNo, int value) {
    const int result =
        RunSimple(Instruction::WriteRegister, handle, address, Params{}.U8(registerNo).U8(value));
    // The module acts on the byte it received, so the handle follows that byte, not the int
    // (256 goes out as 0 and the module switches to 32-byte packets). It follows only the
    // codes whose data packets fit in a frame: a larger code would make every later download
    // cut its data into packets no link can send.
    const auto sent = static_cast<std::uint8_t>(value);
    if (result == 0 && registerNo == kPacketSizeRegister && sent <= kLargestPacketSizeCode)
        protocol::SetHandlePacketSize(handle, 32 << sent);
    return result;
}

int SetBaud(DeviceHandle *handle, std::uint32_t address, int baud) {
    // Only the module's register changes; the host side of the link keeps its rate.
    return WriteRegister(handle, address, kBaudRegister, baud);
}

int SetSecurLevel(DeviceHandle *handle, std::uint32_t address, int level) {
    return WriteRegister(handle, address, kSecurityRegister, level);
}

int SetPacketSize(DeviceHandle *handle, std::uint32_t address, int sizeCode) {
    return WriteRegister(handle, address, kPacketSizeRegister, sizeCode);
}

int SetBLS(DeviceHandle *handle, std::uint32_t address, int baud, int level, int sizeCode) {
    // Stops at the first failure; registers already written stay written.
    int result = WriteRegister(handle, address, kBaudRegister, baud);
    if (result != 0) return result;
    result = WriteRegister(handle, address, kSecurityRegister, level);
    if (result != 0) return result;
    return WriteRegister(handle, address, kPacketSizeRegister, sizeCode);
}

int SetPwd(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *password) {
    // Refused like a null password to KRTVfyPwd, the command that takes the same four bytes.
    if (password == nullptr) return -4;
    return RunSimple(Instruction::SetPwd, handle, address,
                     Params{}.Bytes(password, kPasswordBytes));
}

int ReadInfo(DeviceHandle *handle, std::uint32_t address, int notePage, std::uint8_t *data) {
    if (data == nullptr) return -1;
    Reply reply;
    const int result = RequireData(
        RunCommand(handle, address, Instruction::ReadInfo, Params{}.U8(notePage), reply), reply,
        kNotepadPageBytes);
    if (result == 0) std::memcpy(data, reply.Data(), kNotepadPageBytes);
    return result;
}

int WriteInfo(DeviceHandle *handle, std::uint32_t address, int notePage, const std::uint8_t *data) {
    if (data == nullptr) return -1;
    return RunSimple(Instruction::WriteInfo, handle, address,
                     Params{}.U8(notePage).Bytes(data, kNotepadPageBytes));
}

int GetRandomData(DeviceHandle *handle, std::uint32_t address, std::uint8_t *random) {
    if (random == nullptr) return -1;
    Reply reply;
    const int result = RunCommand(handle, address, Instruction::GetRandomData, reply);
    if (result != 0) return result;
    // As many bytes as the reply carries, but never more than an acknowledgement can carry:
    // the caller's buffer has no size we could check, so a reply that claims more is cut there
    // rather than believed.
    const int count = std::min(DataLength(reply), kRandomDataMax);
    std::memcpy(random, reply.Data(), static_cast<std::size_t>(count));
    return 0;
}

int DoUserDefine(DeviceHandle *handle, std::uint32_t address, int subCode, int value) {
    return RunSimple(Instruction::DoUserDefine, handle, address, Params{}.U8(subCode).U8(value));
}

int SetLedSound(DeviceHandle *handle, std::uint32_t address, int pattern4, int pattern3,
                int pattern5, int startMask, int steps) {
    // One bit of each pattern per step, from the start mask rightwards. Outputs 4 and 3 are
    // driven by the inverse of their bit, output 5 by the bit itself. A failed step neither
    // stops the pattern nor changes the result.
    auto mask = static_cast<std::uint8_t>(startMask);
    for (int step = 0; step < steps; ++step) {
        const bool bit4 = (static_cast<std::uint8_t>(pattern4) & mask) != 0;
        const bool bit3 = (static_cast<std::uint8_t>(pattern3) & mask) != 0;
        const bool bit5 = (static_cast<std::uint8_t>(pattern5) & mask) != 0;
        DoUserDefine(handle, address, kOutput4, bit4 ? 0 : 1);
        DoUserDefine(handle, address, kOutput3, bit3 ? 0 : 1);
        DoUserDefine(handle, address, kOutput5, bit5 ? 1 : 0);
        // A cancel ends the pattern here (the exchanges above end at once once one is pending).
        if (!protocol::PauseUnlessCancelled(handle, kPatternStepMs)) return -1;
        mask = static_cast<std::uint8_t>(mask >> 1);
    }
    return 0;
}

int BurnCode(DeviceHandle *handle, std::uint32_t address, int value, int flag, int /*reserved*/) {
    if (flag == 0) return -2;
    const Params params = Params{}.U8(value);
    // The module's answer to the first instruction is not looked at: only the second one
    // tells whether the burn went through.
    const int first = RunSimple(Instruction::BurnCode, handle, address, params);
    if (first == -1 || first == -2) return first;
    const int second = RunSimple(Instruction::BurnCodeConfirm, handle, address, params);
    return second == kBurnDone ? 0 : second;
}

int ClearT7nFlag(DeviceHandle *handle, std::uint32_t address) {
    return RunSimple(Instruction::ClearT7nFlag, handle, address);
}

int SleepModule(DeviceHandle *handle, std::uint32_t address) {
    return RunSimple(Instruction::Sleep, handle, address);
}

}  // namespace krt::commands
