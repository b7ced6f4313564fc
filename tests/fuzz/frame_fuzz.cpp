// Fuzzes every place where bytes from a module are parsed: the serial receive (header window,
// length field, checksum) through the recording fake, and the unwrap routines of the raw links
// on reads of the sizes they use, with ParseAck on whatever they accept.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "link/links.h"
#include "platform/fake/fake_platform.h"
#include "protocol/packet.h"

using namespace krt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    {
        platform::ScopedFake scoped;
        scoped.fake.portTimeouts = {0, 100, 0, 0, 100};
        scoped.fake.input.assign(data, data + size);
        DeviceHandle handle{DEVICE_COM, 32, reinterpret_cast<platform::OsHandle>(0x100),
                            platform::kInvalidHandle, platform::kInvalidHandle, 0};
        std::uint8_t body[342];
        if (link::ComReceive(&handle, body, 1000) == 1) {
            protocol::ParseAck(protocol::PID_ACK, body);
            protocol::ParseAck(body[0], body);
        }
    }
    for (int replySize : {64, 512}) {
        std::uint8_t frame[512] = {};
        const std::size_t n = size < static_cast<std::size_t>(replySize) ? size : replySize;
        std::memcpy(frame, data, n);
        std::uint8_t body[1024];
        int bodyLength = 0;
        if (protocol::UnwrapFrame(frame, static_cast<int>(n), body, &bodyLength) == 1)
            protocol::ParseAck(protocol::PID_ACK, body);
        if (protocol::UnwrapFrameChecked(frame, static_cast<int>(n), body, &bodyLength) == 1)
            protocol::ParseAck(protocol::PID_ACK, body);
    }
    return 0;
}
