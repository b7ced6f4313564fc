// SPDX-License-Identifier: MIT
// Fuzzes the USB link's reading of whatever the driver answers, through the recording fake:
// reply frames of the three receive sizes, raw data and images, with reads that fail, come
// short or report more bytes than they moved. Every buffer is exactly the size the link's
// contract names, so that any byte written or read beyond it is caught.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/links.h"
#include "platform/fake/fake_platform.h"
#include "protocol/packet.h"
#include "settings/process_values.h"

using namespace krt;

namespace {

// The first bytes of the input script the driver; the rest are its transfers, each a length
// byte (times 8) and that many bytes.
void Script(platform::FakePlatform &fake, const std::uint8_t *data, std::size_t size) {
    if (size < 3) return;
    fake.shortTransfer = data[0] % 4 == 0 ? 0 : data[0];
    fake.readFailures = data[1] % 16;
    fake.overReport = data[2] % 2 == 0 ? 0 : data[2] * 257u;
    std::size_t at = 3;
    while (at < size) {
        const std::size_t length = std::size_t{data[at]} * 8 + 1;
        ++at;
        const std::size_t n = length < size - at ? length : size - at;
        fake.pipeIn.emplace_back(data + at, data + at + n);
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    platform::ScopedFake scoped;
    platform::FakePlatform &fake = scoped.fake;
    Process().usbIoEvent = fake.NewEvent();
    fake.interfaces.resize(1);
    DeviceHandle *handle = nullptr;
    if (link::UsbOpen(&handle, 0, 64) != 0) return 0;

    for (int replySize : {64, 512, 1024}) {
        fake.pipeIn.clear();
        Script(fake, data, size);
        std::vector<std::uint8_t> body(static_cast<std::size_t>(replySize - 8));
        if (link::UsbReceive(handle, body.data(), replySize, 1000) == 1)
            protocol::ParseAck(protocol::PID_ACK, body.data());
    }
    fake.pipeIn.clear();
    Script(fake, data, size);
    std::vector<std::uint8_t> raw(512);
    link::UsbReadData(handle, raw.data(), 512, 2000);
    std::vector<std::uint8_t> image(1001);  // an odd geometry
    link::UsbReadImage(handle, image.data(), 1001);
    protocol::CloseDevice(handle);
    Process().usbIoEvent = nullptr;
    return 0;
}
