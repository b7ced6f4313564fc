/* SPDX-License-Identifier: MIT */
// Every instruction the library sends, in one table: base code (sent as is when the
// instruction-code offset is 0, plus 0x30 after an open that needed its second attempt),
// payload length counting the code byte, the reply wait and the reply size the USB and
// mass-storage links read.
#pragma once

#include <array>
#include <cstdint>

namespace krt::protocol {

// The wait of the capture, flag-clearing and sleep commands. ReceivePacket gives the USB and
// mass-storage links 1 in its place.
inline constexpr std::uint32_t LONG_WAIT = 160000;
inline constexpr std::uint32_t kCommandWait = 8000;
inline constexpr std::uint32_t kPasswordWait = 1000;
inline constexpr int kAckReplySize = 64;
inline constexpr int kLongReplySize = 512;

enum class Instruction : std::uint8_t {
    GetImage,
    GenChar,
    Match,
    Search,
    RegModule,
    StoreChar,
    LoadChar,
    UpChar,
    DownChar,
    UpImage,
    DownImage,
    DelChar,
    Empty,
    WriteRegister,
    SetPwd,
    VfyPwd,
    GetRandomData,
    ReadInfPage,
    WriteInfo,
    ReadInfo,
    BurnCode,
    BurnCodeConfirm,
    HighSpeedSearch,
    TemplateNum,
    DoUserDefine,
    ReadIndexTable,
    Sleep,
    ClearT7nFlag,
    Count_
};

struct InstructionInfo {
    Instruction instruction;
    std::uint8_t baseCode;
    std::uint8_t payloadLength;  // code byte included
    std::uint32_t waitMs;
    int replySize;
    bool addsOffset;  // false only for the fixed flag-clearing code
    // Bytes of reply data after the confirmation code in a successful acknowledgement: with
    // it, the length field the acknowledgement carries (a refusal carries the code alone).
    std::uint8_t replyData = 0;
};

// The length field of an acknowledgement with `dataBytes` of reply data.
constexpr int AckLengthField(int dataBytes) {
    return 2 + 1 + dataBytes;
}

inline constexpr std::array<InstructionInfo, static_cast<std::size_t>(Instruction::Count_)>
    kInstructions{{
        {Instruction::GetImage, 0x01, 1, LONG_WAIT, kAckReplySize, true},
        {Instruction::GenChar, 0x02, 2, kCommandWait, kAckReplySize, true},
        {Instruction::Match, 0x03, 1, kCommandWait, kAckReplySize, true, 2},
        {Instruction::Search, 0x04, 6, kCommandWait, kAckReplySize, true, 4},
        {Instruction::RegModule, 0x05, 1, kCommandWait, kAckReplySize, true},
        {Instruction::StoreChar, 0x06, 4, kCommandWait, kAckReplySize, true},
        {Instruction::LoadChar, 0x07, 4, kCommandWait, kAckReplySize, true},
        {Instruction::UpChar, 0x08, 2, kCommandWait, kAckReplySize, true},
        {Instruction::DownChar, 0x09, 2, kCommandWait, kAckReplySize, true},
        {Instruction::UpImage, 0x0A, 1, kCommandWait, kAckReplySize, true},
        {Instruction::DownImage, 0x0B, 1, kCommandWait, kAckReplySize, true},
        {Instruction::DelChar, 0x0C, 5, kCommandWait, kAckReplySize, true},
        {Instruction::Empty, 0x0D, 1, kCommandWait, kAckReplySize, true},
        {Instruction::WriteRegister, 0x0E, 3, kCommandWait, kAckReplySize, true},
        {Instruction::SetPwd, 0x12, 5, kCommandWait, kAckReplySize, true},
        {Instruction::VfyPwd, 0x13, 5, kPasswordWait, kAckReplySize, true},
        {Instruction::GetRandomData, 0x14, 1, kCommandWait, kAckReplySize, true, 4},
        {Instruction::ReadInfPage, 0x16, 1, kCommandWait, kAckReplySize, true},
        {Instruction::WriteInfo, 0x18, 34, kCommandWait, kAckReplySize, true},
        {Instruction::ReadInfo, 0x19, 2, kCommandWait, kLongReplySize, true, 32},
        {Instruction::BurnCode, 0x1A, 2, kCommandWait, kAckReplySize, true},
        {Instruction::BurnCodeConfirm, 0x4A, 2, kCommandWait, kAckReplySize, true},
        {Instruction::HighSpeedSearch, 0x1B, 6, kCommandWait, kAckReplySize, true, 4},
        {Instruction::TemplateNum, 0x1D, 1, kCommandWait, kAckReplySize, true, 2},
        {Instruction::DoUserDefine, 0x1E, 3, kCommandWait, kAckReplySize, true},
        {Instruction::ReadIndexTable, 0x1F, 2, kCommandWait, kLongReplySize, true, 32},
        {Instruction::Sleep, 0x33, 1, LONG_WAIT, kAckReplySize, true},
        {Instruction::ClearT7nFlag, 0x36, 1, LONG_WAIT, kAckReplySize, false},
    }};

constexpr const InstructionInfo &InfoOf(Instruction instruction) {
    return kInstructions[static_cast<std::size_t>(instruction)];
}

// The table is indexed by the enumeration; keep the rows in its order.
constexpr bool TableInOrder() {
    for (std::size_t i = 0; i < kInstructions.size(); ++i)
        if (static_cast<std::size_t>(kInstructions[i].instruction) != i) return false;
    return true;
}
static_assert(TableInOrder());

}  // namespace krt::protocol
