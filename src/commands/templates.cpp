// SPDX-License-Identifier: MIT
#include "commands/templates.h"

#include <cstring>

#include "commands/reply_data.h"
#include "protocol/exchange.h"

namespace krt::commands {
namespace {

using protocol::Instruction;
using protocol::Params;
using protocol::Reply;
using protocol::RunCommand;

inline constexpr int kCountReplyData = 2;
// Page numbers and counts travel in 16-bit fields.
inline constexpr int kLargestPageField = 0xFFFF;

// Store and load share their checks and payload. The module judges the buffer and page
// against its own sizes; the library refuses only what the fields cannot carry, since a page
// cut to 16 bits would name another page (65541 would store into page 5).
int RunPageCommand(Instruction instruction, DeviceHandle *handle, std::uint32_t address,
                   int bufferId, int pageId) {
    if (bufferId < 1) return -4;
    if (pageId < 0 || pageId > kLargestPageField) return -4;
    Reply reply;
    return RunCommand(handle, address, instruction, Params{}.U8(bufferId).U16(pageId), reply);
}

}  // namespace

int StoreChar(DeviceHandle *handle, std::uint32_t address, int bufferId, int pageId) {
    return RunPageCommand(Instruction::StoreChar, handle, address, bufferId, pageId);
}

int LoadChar(DeviceHandle *handle, std::uint32_t address, int bufferId, int pageId) {
    return RunPageCommand(Instruction::LoadChar, handle, address, bufferId, pageId);
}

int DelChar(DeviceHandle *handle, std::uint32_t address, int startPage, int pageCount) {
    if (startPage < 0 || startPage > kLargestPageField) return -4;
    if (pageCount < 1 || pageCount > kLargestPageField) return -4;
    Reply reply;
    return RunCommand(handle, address, Instruction::DelChar, Params{}.U16(startPage).U16(pageCount),
                      reply);
}

int Empty(DeviceHandle *handle, std::uint32_t address) {
    Reply reply;
    return RunCommand(handle, address, Instruction::Empty, reply);
}

int TemplateNum(DeviceHandle *handle, std::uint32_t address, int *count) {
    // The count is the command's only answer: a caller that passes nowhere to put it has made
    // a mistake, which is reported before anything is sent.
    if (count == nullptr) return -4;
    Reply reply;
    const int result = RunCommand(handle, address, Instruction::TemplateNum, reply);
    if (!reply.received) return result;
    // Reported whatever the module answered, -3 included.
    *count = reply.U16At(4);
    return RequireData(result, reply, kCountReplyData);
}

int ReadIndexTable(DeviceHandle *handle, std::uint32_t address, int indexPage,
                   std::uint8_t *table) {
    if (table == nullptr) return -1;
    Reply reply;
    const int result = RequireData(
        RunCommand(handle, address, Instruction::ReadIndexTable, Params{}.U8(indexPage), reply),
        reply, kIndexTableBytes);
    if (result == 0) std::memcpy(table, reply.Data(), kIndexTableBytes);
    return result;
}

}  // namespace krt::commands
