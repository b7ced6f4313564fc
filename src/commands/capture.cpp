#include "commands/capture.h"

#include "protocol/exchange.h"

namespace krt::commands {

using protocol::Instruction;
using protocol::Reply;
using protocol::RunCommand;

int GetImage(DeviceHandle *handle, std::uint32_t address) {
    Reply reply;
    return RunCommand(handle, address, Instruction::GetImage, reply);
}

}  // namespace krt::commands
