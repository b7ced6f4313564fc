// SPDX-License-Identifier: MIT
#include "transfer/template.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "host/stdio_file.h"
#include "link/raw_data.h"
#include "protocol/exchange.h"
#include "settings/process_values.h"
#include "transfer/data_phase.h"

namespace krt::transfer {
namespace {

using protocol::Instruction;
using protocol::Params;
using protocol::Reply;

// A zero-filled working buffer, or null when memory runs out.
std::unique_ptr<std::uint8_t[]> Allocate(std::size_t count) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[count]());
}

// The acknowledgement of a serial transfer: 0 to go on, else the result to return.
int ReceiveTransferAck(DeviceHandle *handle, Instruction instruction) {
    Reply reply;
    return protocol::ReceiveAck(handle, instruction, reply);
}

// The upload of a template or the information page once the command went out. `capacity` is
// the caller's buffer (TemplateLength or 512 bytes); `length`, when not null, receives the
// byte count that arrived. Without a `length` the caller cannot tell a short delivery from a
// whole one, so fewer than `capacity` bytes is then a failure (-2).
int UploadData(DeviceHandle *handle, Instruction instruction, std::uint8_t *data, int capacity,
               int *length) {
    const auto size = static_cast<std::size_t>(capacity);
    if (link::HasRawDataPhase(handle)) {
        // The count comes back as what arrived (what the storage stack moved, what the USB
        // read brought); it is kept within what was asked whatever the link says.
        if (length != nullptr) *length = capacity;
        int count = capacity;
        ReportProgress(handle, 0, size);
        const int result = link::RawReadData(handle, data, &count, kRawDataWait);
        count = std::clamp(count, 0, capacity);
        if (length != nullptr) *length = count;
        if (result != 0) return result;
        ReportProgress(handle, static_cast<std::size_t>(count), size);
        return length == nullptr && count < capacity ? -2 : 0;
    }
    const int ack = ReceiveTransferAck(handle, instruction);
    if (ack != 0) return ack;
    const ReceivedData up = ReceiveData(handle, data, size, size, UploadRules{-3, true});
    if (!up.ended) return up.result;
    if (length != nullptr) *length = static_cast<int>(up.kept);
    if (up.kept == 0) return -2;
    if (length == nullptr && up.kept < size && up.result == 0) return -2;
    return up.result;
}

}  // namespace

std::unique_ptr<std::uint8_t[]> PaddedTemplate(const std::uint8_t *data, int length,
                                               int templateLength) {
    const auto size = static_cast<std::size_t>(std::max(templateLength, 0));
    auto copy = Allocate(size);
    if (copy != nullptr && length > 0)
        std::memcpy(copy.get(), data, std::min(size, static_cast<std::size_t>(length)));
    return copy;
}

int SetCharLen(int length) {
    Process().templateLength = length;
    return 0;
}

int GetCharLen(int *length) {
    if (length != nullptr) *length = Process().templateLength;
    return 0;
}

int UpChar(DeviceHandle *handle, std::uint32_t address, int bufferId, std::uint8_t *data,
           int *length) {
    if (bufferId < 1 || data == nullptr || length == nullptr) return -4;
    // The caller's buffer holds TemplateLength bytes: a count below 1 leaves nowhere to copy.
    const int templateLength = Process().templateLength;
    if (templateLength < 1) return -4;
    if (const int sent =
            protocol::SendCommand(handle, address, Instruction::UpChar, Params{}.U8(bufferId));
        sent != 0)
        return sent;
    return UploadData(handle, Instruction::UpChar, data, templateLength, length);
}

int DownChar(DeviceHandle *handle, std::uint32_t address, int bufferId, const std::uint8_t *data,
             int length) {
    if (bufferId < 1 || data == nullptr || length < 1 || handle == nullptr) return -4;
    if (!link::HasRawDataPhase(handle)) {
        if (const int sent = protocol::SendCommand(handle, address, Instruction::DownChar,
                                                   Params{}.U8(bufferId));
            sent != 0)
            return sent;
        const int ack = ReceiveTransferAck(handle, Instruction::DownChar);
        if (ack != 0) return ack;
        return SendData(handle, address, data, static_cast<std::size_t>(length), 0);
    }
    // The raw links always move TemplateLength bytes: the caller's bytes, then zeros where
    // the caller gave fewer, so that nothing is read past the caller's buffer.
    const int templateLength = Process().templateLength;
    if (templateLength < 1) return -4;
    const auto size = static_cast<std::size_t>(templateLength);
    const auto copy = PaddedTemplate(data, length, templateLength);
    if (copy == nullptr) return -4;
    if (const int sent =
            protocol::SendCommand(handle, address, Instruction::DownChar, Params{}.U8(bufferId));
        sent != 0)
        return sent;
    ReportProgress(handle, 0, size);
    const int result = link::RawWriteData(handle, copy.get(), templateLength, kRawDataWait);
    if (result == 0) ReportProgress(handle, size, size);
    return result;
}

int UpChar2File(DeviceHandle *handle, std::uint32_t address, int bufferId, const char *path) {
    // No file can be made without a path: refused before the module is asked for anything.
    if (path == nullptr) return -6;
    const std::size_t size = std::max<std::size_t>(
        kMinScratchBytes, static_cast<std::size_t>(std::max(Process().templateLength, 0)));
    const auto scratch = Allocate(size);
    if (scratch == nullptr) return -4;
    int count = 0;
    const int result = UpChar(handle, address, bufferId, scratch.get(), &count);
    if (result != 0) return result;
    host::StdioFile file(path, "wb");
    if (!file.IsOpen()) return -6;
    const auto wanted = static_cast<std::size_t>(std::clamp(count, 0, static_cast<int>(size)));
    const std::size_t written = std::fwrite(scratch.get(), 1, wanted, file.get());
    const bool closed = file.Close();
    return written == wanted && closed ? 0 : -8;
}

int DownCharFromFile(DeviceHandle *handle, std::uint32_t address, int bufferId, const char *path) {
    const int templateLength = Process().templateLength;
    const std::size_t size = std::max<std::size_t>(
        kMinScratchBytes, static_cast<std::size_t>(std::max(templateLength, 0)));
    const auto scratch = Allocate(size);
    if (scratch == nullptr) return -4;
    host::StdioFile file(path, "rb");
    if (!file.IsOpen()) return -7;
    const auto wanted = static_cast<std::size_t>(std::max(templateLength, 0));
    const std::size_t read = std::fread(scratch.get(), 1, wanted, file.get());
    file.Close();
    if (read < wanted) return -8;
    return DownChar(handle, address, bufferId, scratch.get(), static_cast<int>(read));
}

int ReadInfPage(DeviceHandle *handle, std::uint32_t address, std::uint8_t *data) {
    // Nowhere to put the page: refused before anything is sent.
    if (data == nullptr) return -4;
    if (const int sent = protocol::SendCommand(handle, address, Instruction::ReadInfPage, Params{});
        sent != 0)
        return sent;
    return UploadData(handle, Instruction::ReadInfPage, data, kInfoPageBytes, nullptr);
}

}  // namespace krt::transfer
