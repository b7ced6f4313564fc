// SPDX-License-Identifier: MIT
// Fuzzes the receive loops of the serial data phases: the bytes are whatever the module sends
// after a transfer command (its acknowledgement, then data packets of any identifier, length
// and count). Every destination is exactly the size its caller must provide, so that a copy
// past it shows under AddressSanitizer. The first byte picks the template length and the
// image geometry, so that contract sizes other than the defaults are met too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "krt.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "settings/process_values.h"

using namespace krt;

namespace {

// Runs `transfer` against a fake port that holds `stream` as the module's reply.
template <typename F>
void Against(const std::uint8_t *stream, std::size_t size, F transfer) {
    platform::ScopedFake scoped;
    // An empty read moves the virtual clock on by 100 ms, so every wait ends quickly.
    scoped.fake.portTimeouts = {0, 100, 0, 0, 100};
    scoped.fake.input.assign(stream, stream + size);
    // A record made as an open makes it, so that the library takes it for a live handle.
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_COM, 128);
    if (handle == nullptr) return;
    handle->hDevice = reinterpret_cast<platform::OsHandle>(0x100);
    transfer(handle);
    protocol::CloseDevice(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    const std::uint8_t *stream = data + 1;
    const std::size_t streamSize = size - 1;

    ResetProcessValues();
    const int templateLength = 1 + (pick & 0x0F) * 64;  // 1 .. 961
    KRTSetCharLen(templateLength);
    const int width = 1 + (pick >> 4);  // 1 .. 16
    const int height = 1 + ((pick * 7) & 0x0F);
    KRTSetIMGLen(width, height);

    Against(stream, streamSize, [&](DeviceHandle *handle) {
        std::vector<std::uint8_t> tmpl(static_cast<std::size_t>(templateLength));
        int length = 0;
        KRTUpChar(handle, 0xFFFFFFFF, 1, tmpl.data(), &length);
        if (length < 0 || length > templateLength) __builtin_trap();
    });
    Against(stream, streamSize, [&](DeviceHandle *handle) {
        std::vector<std::uint8_t> page(512);
        KRTReadInfPage(handle, 0xFFFFFFFF, page.data());
    });
    Against(stream, streamSize, [&](DeviceHandle *handle) {
        std::vector<std::uint8_t> image(static_cast<std::size_t>(width * height));
        int imageSize = 0;
        KRTUpImage(handle, 0xFFFFFFFF, image.data(), &imageSize);
        if (imageSize < 0 || imageSize > 2 * width * height) __builtin_trap();
    });
    ResetProcessValues();
    return 0;
}
