// SPDX-License-Identifier: MIT
#include "commands/capture.h"

#include "commands/reply_data.h"
#include "protocol/exchange.h"

namespace krt::commands {
namespace {

using protocol::Instruction;
using protocol::Params;
using protocol::Reply;
using protocol::RunCommand;

inline constexpr int kScoreCeiling = 100;
inline constexpr int kScoreRaiseBelow = 70;
inline constexpr int kScoreRaise = 20;
// Page found (2 bytes) and score (2 bytes).
inline constexpr int kSearchReplyData = 4;
inline constexpr int kMatchReplyData = 2;
// The module's answer when it could not combine the features.
inline constexpr int kCombineFailed = 10;
// Page numbers and counts travel in 16-bit fields; a value cut to 16 bits would search
// another range.
inline constexpr int kLargestPageField = 0xFFFF;

int RunSearch(Instruction instruction, DeviceHandle *handle, std::uint32_t address, int bufferId,
              int startPage, int pageCount, int *pageId, int *score) {
    // Every early return leaves a score of 0 behind.
    if (score != nullptr) *score = 0;
    if (bufferId < kFirstSearchBuffer || bufferId > kLastSearchBuffer) return -4;
    if (startPage < 0 || startPage > kLargestPageField) return -4;
    if (pageCount < 0 || pageCount > kLargestPageField) return -4;

    Reply reply;
    int result = RunCommand(handle, address, instruction,
                            Params{}.U8(bufferId).U16(startPage).U16(pageCount), reply);
    if (!reply.received) return result;
    result = RequireData(result, reply, kSearchReplyData);
    // The page is reported whatever the module answered; a null pageId only skips that, like
    // a null score, so that a caller who wants no more than "found, and how well" can say so.
    if (pageId != nullptr) *pageId = reply.U16At(4);
    if (score != nullptr) *score = AdjustSearchScore(result, reply.U16At(6));
    return result;
}

}  // namespace

int AdjustSearchScore(int result, int moduleScore) {
    if (result != 0) return 0;
    if (moduleScore > kScoreCeiling) return kScoreCeiling;
    if (moduleScore < kScoreRaiseBelow) return moduleScore + kScoreRaise;
    return moduleScore;
}

int GetImage(DeviceHandle *handle, std::uint32_t address) {
    Reply reply;
    return RunCommand(handle, address, Instruction::GetImage, reply);
}

int GenChar(DeviceHandle *handle, std::uint32_t address, int bufferId) {
    // No upper bound: the module judges the buffer number; only its low byte is sent.
    if (bufferId < 1) return -4;
    Reply reply;
    return RunCommand(handle, address, Instruction::GenChar, Params{}.U8(bufferId), reply);
}

int Match(DeviceHandle *handle, std::uint32_t address, int *score) {
    Reply reply;
    int result = RunCommand(handle, address, Instruction::Match, reply);
    if (!reply.received) return result;
    result = RequireData(result, reply, kMatchReplyData);
    // Reported also with a module error: the score of a failed match is still the module's.
    if (score != nullptr) *score = reply.U16At(4);
    return result;
}

int Search(DeviceHandle *handle, std::uint32_t address, int bufferId, int startPage, int pageCount,
           int *pageId, int *score) {
    return RunSearch(Instruction::Search, handle, address, bufferId, startPage, pageCount, pageId,
                     score);
}

int HighSpeedSearch(DeviceHandle *handle, std::uint32_t address, int bufferId, int startPage,
                    int pageCount, int *pageId, int *score) {
    return RunSearch(Instruction::HighSpeedSearch, handle, address, bufferId, startPage, pageCount,
                     pageId, score);
}

int RegModule(DeviceHandle *handle, std::uint32_t address) {
    Reply reply;
    const int result = RunCommand(handle, address, Instruction::RegModule, reply);
    // From this command a 1 means the features could not be combined; it is reported as 10,
    // the code that says so, so that callers test for one code only.
    return result == 1 ? kCombineFailed : result;
}

}  // namespace krt::commands
