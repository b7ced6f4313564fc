// SPDX-License-Identifier: MIT
// Fuzzes the receive loops of the serial data phases: the bytes are whatever the module sends
// after a transfer command (its acknowledgement, then data packets of any identifier, length
// and count), put on the line once the command frame has gone out, as a module answers it.
// Every destination is exactly the size its caller must provide, with guard bytes behind it,
// so that a copy past it shows under AddressSanitizer and without it. The first byte picks
// the template length and the image geometry, so that contract sizes other than the defaults
// are met too.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "platform/fake/fake_platform.h"
#include "protocol/device_handle.h"
#include "settings/process_values.h"

using namespace krt;

namespace {

fuzz::Goal templateArrived("a template upload ended with its data (0 or -3, bytes counted)");
fuzz::Goal pageArrived("an information page upload ended with 0");
fuzz::Goal imageUnpacked("an image upload was unpacked (0, pixels counted)");
fuzz::Goal dataPhaseFailed("a data phase that began failed with -2");

// Runs `transfer` against a fake port on which `stream` arrives after the command frame.
template <typename F>
void Against(const std::uint8_t *stream, std::size_t size, F transfer) {
    fuzz::QuietFake fake;
    // An empty read moves the virtual clock on by 100 ms, so every wait ends quickly.
    fake.portTimeouts = {0, 100, 0, 0, 100};
    fuzz::ReplyAfterFrames module(fake);
    module.Queue(std::vector<std::uint8_t>(stream, stream + size));
    // A record made as an open makes it, so that the library takes it for a live handle.
    DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_COM, 128);
    if (handle == nullptr) return;
    handle->hDevice = reinterpret_cast<platform::OsHandle>(0x100);
    transfer(handle);
    protocol::CloseDevice(handle);
}

// Whether the stream begins with an acknowledgement of 0 that the library accepts: then any
// -2 is the data phase's own.
bool AcceptedAck(const std::uint8_t *stream, std::size_t size) {
    if (size < 12 || stream[0] != 0xEF || stream[1] != 0x01 || stream[6] != 0x07) return false;
    const std::size_t length = stream[7] * 256u + stream[8];
    if (length < 3 || 9 + length > size || stream[9] != 0) return false;
    unsigned sum = 0;
    for (std::size_t i = 6; i < 7 + length; ++i) sum += stream[i];
    return (sum & 0xFFFF) == stream[7 + length] * 256u + stream[8 + length];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t pick = data[0];
    const std::uint8_t *stream = data + 1;
    const std::size_t streamSize = size - 1;
    const bool ackOk = AcceptedAck(stream, streamSize);

    ResetProcessValues();
    const int templateLength = 1 + (pick & 0x0F) * 64;  // 1 .. 961
    KRTSetCharLen(templateLength);
    const int width = 1 + (pick >> 4);  // 1 .. 16
    const int height = 1 + ((pick * 7) & 0x0F);
    KRTSetIMGLen(width, height);

    Against(stream, streamSize, [&](DeviceHandle *handle) {
        fuzz::GuardedBuffer tmpl(static_cast<std::size_t>(templateLength));
        int length = -1;
        const int result = KRTUpChar(handle, 0xFFFFFFFF, 1, tmpl.data(), &length);
        fuzz::ExpectResult(result, {-2, -3});
        tmpl.CheckGuard();
        // Written only when an end packet came: then the bytes kept, never beyond the buffer.
        if (length != -1 && (length < 0 || length > templateLength)) __builtin_trap();
        templateArrived.Reached((result == 0 || result == -3) && length > 0);
        dataPhaseFailed.Reached(ackOk && result == -2);
    });
    Against(stream, streamSize, [&](DeviceHandle *handle) {
        fuzz::GuardedBuffer page(512);
        const int result = KRTReadInfPage(handle, 0xFFFFFFFF, page.data());
        fuzz::ExpectResult(result, {-2, -3});
        page.CheckGuard();
        pageArrived.Reached(result == 0);
    });
    Against(stream, streamSize, [&](DeviceHandle *handle) {
        const std::size_t pixels = static_cast<std::size_t>(width * height);
        fuzz::GuardedBuffer image(pixels);
        int imageSize = -1;
        const int result = KRTUpImage(handle, 0xFFFFFFFF, image.data(), &imageSize);
        fuzz::ExpectResult(result, {-2, -3});
        image.CheckGuard();
        // Two pixels of each packed byte kept, and no more bytes kept than the image holds.
        if (imageSize != -1 && (imageSize < 0 || imageSize > 2 * width * height)) __builtin_trap();
        imageUnpacked.Reached(result == 0 && imageSize > 0);
    });
    ResetProcessValues();
    return 0;
}
