// SPDX-License-Identifier: MIT
// Fuzzes the simulated module's answer to host frames (Module::Handle), on the serial line
// and on the raw links, with raw download bytes and data-phase faults between them. Whatever
// it is sent, every frame it answers with must be one a module may send: a header, the
// address of the command, a length field that matches, a correct checksum, an identifier of
// an acknowledgement, data or end packet, no longer than a host reads; a serial upload is its
// acknowledgement, data packets of the module's packet size and one end packet. Its registers
// stay in range and its library within its pages.
//
//   input: options byte, pages byte, then per step: a kind byte and its bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "module.h"

using namespace krt::sim;

namespace {

krt::fuzz::Goal acknowledged("a command answered with code 0");
krt::fuzz::Goal refused("a command answered with a code other than 0");
krt::fuzz::Goal serialUpload("a serial upload sent its data packets and end packet");
krt::fuzz::Goal rawUpload("a raw upload queued its bytes");
krt::fuzz::Goal downloaded("a download completed");
krt::fuzz::Goal stored("a template stored in the library");

constexpr std::uint8_t kAck = 0x07, kData = 0x02, kEnd = 0x08;

// One reply frame as a module may send it; returns its identifier.
// `spoilt`: a data-phase fault may have changed the checksum or the length.
std::uint8_t CheckFrame(const std::vector<std::uint8_t> &f, std::uint32_t address,
                        std::size_t largestData, bool spoilt) {
    if (f.size() < 11 || f.size() > 9 + 2 + largestData || f[0] != 0xEF || f[1] != 0x01)
        __builtin_trap();
    const std::uint32_t to = std::uint32_t{f[2]} << 24 | f[3] << 16 | f[4] << 8 | f[5];
    if (to != address) __builtin_trap();
    const std::uint8_t pid = f[6];
    if (pid != kAck && pid != kData && pid != kEnd) __builtin_trap();
    if (spoilt) return pid;
    const std::size_t length = f[7] * 256u + f[8];
    if (length + 9 != f.size()) __builtin_trap();
    unsigned sum = 0;
    for (std::size_t i = 6; i + 2 < f.size(); ++i) sum += f[i];
    if ((sum & 0xFFFF) != f[f.size() - 2] * 256u + f.back()) __builtin_trap();
    if (pid != kAck && pid != kData && pid != kEnd) __builtin_trap();
    return pid;
}

void CheckReplies(const std::vector<std::vector<std::uint8_t>> &replies, const Frame &frame,
                  Module &module, bool dataFault) {
    if (replies.empty()) return;
    const std::size_t packet = static_cast<std::size_t>(module.PacketSize());
    const std::size_t largest = packet + (dataFault ? Fault::kOverLongExtra : 0);
    // An acknowledgement fits the 512 bytes of the largest reply a host reads.
    const std::size_t largestAck = 512 - 11;
    int ends = 0, data = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::uint8_t pid =
            CheckFrame(replies[i], frame.address,
                       i == 0 ? largestAck : std::max(largest, largestAck), i > 0 && dataFault);
        if (i == 0) {
            if (pid != kAck) __builtin_trap();
            const std::uint8_t code = replies[i][9];
            acknowledged.Reached(code == 0);
            refused.Reached(code != 0);
            continue;
        }
        const std::size_t payload = replies[i].size() - 11;
        if (pid == kData) {
            if (ends > 0 || payload > largest) __builtin_trap();
            ++data;
        } else if (pid == kEnd) {
            if (payload > largest) __builtin_trap();
            ++ends;
        } else if (!dataFault) {
            __builtin_trap();  // an acknowledgement among data only with a fault that asks
        }
    }
    if (replies.size() > 1) {
        // A data phase ends with its one end packet, unless a fault silenced the rest.
        if (ends != 1 && !dataFault) __builtin_trap();
        serialUpload.Reached(ends == 1 && data > 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    krt::fuzz::FuzzInput in(data, size);
    ModuleOptions options;
    const std::uint8_t flags = in.Byte();
    options.codeSet = (flags & 1) != 0 ? CodeSet::Plus30 : CodeSet::Base;
    options.finger = (flags >> 1) & 7;
    options.password = {0, 0, 0, static_cast<std::uint8_t>((flags & 0x10) != 0 ? 1 : 0)};
    options.pages = 1 + in.Byte() * 4;
    Module module(options);
    bool dataFault = false;

    for (int step = 0; step < 48 && !in.empty(); ++step) {
        const std::uint8_t kind = in.Byte();
        switch (kind % 8) {
            case 0:
            case 1:
            case 2:
            case 3:
            case 4: {
                Frame frame;
                frame.address = (kind & 0x08) != 0 ? 0xFFFFFFFF : 0x01020304;
                // Mostly commands; sometimes data or end packets, or any identifier.
                const std::uint8_t pidPick = in.Byte();
                frame.pid = pidPick < 200
                                ? 0x01
                                : (pidPick < 220 ? kData : (pidPick < 240 ? kEnd : pidPick));
                frame.payload = in.Bytes(in.Byte());
                const bool raw = (kind & 0x10) != 0;
                const int before = module.downloads();
                const int count = module.store().Count();
                const auto replies = module.Handle(frame, raw ? DataLink::Raw : DataLink::Serial);
                CheckReplies(replies, frame, module, dataFault);
                downloaded.Reached(module.downloads() > before);
                stored.Reached(module.store().Count() > count);
                break;
            }
            case 5: {
                const std::vector<std::uint8_t> raw = module.TakeRawUpload(in.Byte() * 64u + 1);
                if (raw.size() > 255u * 64u + 1) __builtin_trap();
                rawUpload.Reached(!raw.empty());
                break;
            }
            case 6: {
                const std::size_t expected = module.RawDownloadExpected();
                if (expected > static_cast<std::size_t>(kImageBytes)) __builtin_trap();
                // Bytes of the input, or as many as expected.
                std::vector<std::uint8_t> bytes = (kind & 0x08) != 0
                                                      ? std::vector<std::uint8_t>(expected, 0x42)
                                                      : in.Bytes(in.Byte() * 4u);
                const int before = module.downloads();
                module.PutRawDownload(bytes.data(), bytes.size());
                if (module.RawDownloadExpected() > expected) __builtin_trap();
                downloaded.Reached(module.downloads() > before);
                break;
            }
            default: {
                Fault fault;
                static const Fault::Kind kKinds[] = {
                    Fault::Kind::DataSilence, Fault::Kind::DataBadChecksum, Fault::Kind::DataAck,
                    Fault::Kind::DataOverLong};
                fault.kind = kKinds[(kind >> 3) % 4];
                fault.count = in.Byte() % 8;
                fault.bytes = {static_cast<std::uint8_t>(in.Byte() | 1)};
                if ((kind & 0x80) != 0)
                    module.SetPersistentDataFault(fault);
                else
                    module.InjectDataFault(fault);
                dataFault = true;
                break;
            }
        }
        const int packet = module.PacketSize();
        if (packet != 32 && packet != 64 && packet != 128 && packet != 256) __builtin_trap();
        const int baud = module.Register(4);
        const int level = module.Register(5);
        if (baud < 1 || baud > 12 || level < 1 || level > 5) __builtin_trap();
        if (module.store().Count() > module.store().pages()) __builtin_trap();
    }
    return 0;
}
