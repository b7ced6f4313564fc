// SPDX-License-Identifier: MIT
// Fuzzes the serial receive: arbitrary bytes on the line, read through the recording fake
// (whose virtual clock makes every wait instant), by several receives in a row with waits and
// a port read time-out the input picks. Besides the sanitizers' reports it traps when a
// receive outlasts its stated bound: the wait for a header, the wait again for the rest, and
// a port read time-out each.
#include <cstddef>
#include <cstdint>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "link/links.h"
#include "protocol/device_handle.h"
#include "protocol/packet.h"

using namespace krt;

namespace {

constexpr std::uint32_t kWaits[] = {0, 1, 100, 1000, 8000, 160000};
// What a read that finds no byte takes: the port's multiplier (100 ms) plus its constant.
constexpr std::uint32_t kReadConstantsMs[] = {0, 0, 900, 20000};
// A receive makes at most about this many reads that find nothing before its wait ends; a
// longer wait gets a longer read time-out, which keeps every run short without changing what
// the receive is asked to bound.
constexpr std::uint32_t kMostEmptyReads = 32;

fuzz::Goal frameReceived("a frame received with a correct checksum");
fuzz::Goal refused("a receive that had bytes to read failed");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t waits = in.Byte();
    const std::uint8_t readConstants = in.Byte();
    fuzz::QuietFake fake;
    for (const std::uint8_t b : in.Rest()) fake.input.push_back(b);
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_COM, 32);
    if (handle == nullptr) return 0;
    handle->hDevice = reinterpret_cast<platform::OsHandle>(0x100);
    // Until the line is empty: each receive takes a frame, or fails and leaves the rest.
    for (int i = 0; i < 16 && !fake.input.empty(); ++i) {
        const std::uint32_t waitMs = kWaits[((waits >> (i % 4 * 2)) & 3) + (i % 2) * 2];
        std::uint32_t readConstant = kReadConstantsMs[(readConstants >> (i % 4 * 2)) & 3];
        if (100 + readConstant < waitMs / kMostEmptyReads) readConstant = waitMs / kMostEmptyReads;
        fake.portTimeouts = {0, 100, readConstant, 0, 100};
        const std::uint32_t readTimeout = 100 + readConstant;
        std::uint8_t body[342];
        const std::uint32_t start = fake.now;
        const int received = link::ComReceive(handle, body, waitMs);
        if (fake.now - start > 2 * (waitMs + readTimeout)) __builtin_trap();
        if (received != 0 && received != 1) __builtin_trap();
        frameReceived.Reached(received == 1);
        refused.Reached(received == 0);
        fake.calls.clear();  // unused here; cleared, it stays small
        if (received == 1) {
            protocol::ParseAck(protocol::PID_ACK, body);
            protocol::ParseAck(body[0], body);
        }
    }
    protocol::CloseDevice(handle);
    return 0;
}
