// SPDX-License-Identifier: MIT
// Fuzzes what the mass-storage link takes from a module: the pass-through results of reply,
// data and image reads, through the recording fake's SCSI disk. The input's first three bytes
// script the disk (bit 0 of byte 0: the request fails; bytes 1-2: the count it reports as
// moved, which may exceed the request); the rest is what the module sends. Every buffer is
// allocated at its exact size, so the sanitizers catch a byte written or read beyond it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "link/links.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "protocol/packet.h"

using namespace krt;

namespace {

fuzz::Goal replyAccepted("a reply frame accepted through the pass-through");
fuzz::Goal dataRead("raw data read (0), count within the request");
fuzz::Goal uploaded("a template upload through the exported function ended with 0");

struct Script {
    bool fails = false;
    std::uint32_t reported = 0;
    const std::uint8_t *bytes = nullptr;
    std::size_t size = 0;
};

template <typename Read>
void WithExactBuffer(std::size_t size, Read read) {
    auto buffer = std::make_unique<std::uint8_t[]>(size == 0 ? 1 : size);
    read(buffer.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    Script script{(data[0] & 1) != 0, static_cast<std::uint32_t>(data[1] | data[2] << 8), data + 3,
                  size - 3};

    platform::ScopedFake scoped;
    platform::FakeScsiDisk &disk = scoped.fake.storage.AddVolume('E');
    disk.onData = [&script](platform::ScsiRequest &r) {
        if (r.dataIn) {
            const std::size_t n = script.size < r.length ? script.size : r.length;
            if (n > 0) std::memcpy(r.data, script.bytes, n);
        }
        r.transferred = script.reported;
        return !script.fails;
    };
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_UDISK, 64);
    handle->hDevice = scoped.fake.StorageOpen("\\\\.\\E:");

    for (int replySize : {0, 12, 64, 512, 1024, static_cast<int>(data[1]) * 4}) {
        WithExactBuffer(protocol::kBufferSize, [&](std::uint8_t *body) {
            if (link::UDiskReceive(handle, body, replySize, 1000) == 1) {
                protocol::ParseAck(protocol::PID_ACK, body);
                replyAccepted.Reached();
            }
        });
    }
    for (int count : {0, 1, 2, 3, 512}) {
        WithExactBuffer(static_cast<std::size_t>(count), [&](std::uint8_t *buffer) {
            int moved = count;
            const int result = link::UDiskReadData(handle, buffer, &moved, 2000);
            if (moved < 0 || moved > count) __builtin_trap();
            dataRead.Reached(result == 0 && count > 0);
        });
    }
    for (int pixels : {1, 2, 7, 100}) {
        WithExactBuffer(static_cast<std::size_t>(pixels),
                        [&](std::uint8_t *image) { link::UDiskReadImage(handle, image, pixels); });
    }
    // A whole upload and a command with a 512-byte reply through the exported functions.
    WithExactBuffer(512, [&](std::uint8_t *templ) {
        int length = 0;
        uploaded.Reached(KRTUpChar(handle, 0xFFFFFFFF, 1, templ, &length) == 0);
    });
    unsigned char table[32];
    KRTReadIndexTable(handle, 0xFFFFFFFF, 0, table);
    protocol::CloseDevice(handle);
    return 0;
}
