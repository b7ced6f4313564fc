// SPDX-License-Identifier: MIT
// Fuzzes the serial downloads' handling of the module's acknowledgement: KRTDownChar and
// KRTDownImage send their command, take whatever the module answers (a scripted reply of any
// identifier, length, code or bytes, put on the line once the command frame went out) and
// only after an acknowledgement of 0 send their data. Every result must be one krt.h lists;
// after any other answer nothing more may go out, and after 0 exactly the caller's bytes (or
// the image's packed, row-reversed pixels) must, in packets of the handle's size closed by one
// end packet. The caller's buffers are exactly their documented size, so a read beyond them
// shows under AddressSanitizer.
//
//   input: pick byte (packet size, geometry), then per transfer: selector, length byte, and
//          the reply (fuzz_input.h)
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_goal.h"
#include "fuzz_input.h"
#include "krt.h"
#include "protocol/device_handle.h"

using namespace krt;

namespace {

fuzz::Goal templateSent("a template went out after an acknowledgement of 0");
fuzz::Goal imageSent("an image went out after an acknowledgement of 0");
fuzz::Goal refusedByCode("a download stopped by the module's confirmation code");
fuzz::Goal notAnAck("a download stopped by a reply that was no acknowledgement (-3)");
fuzz::Goal noAck("a download stopped by a missing or spoilt acknowledgement (-2)");

struct Packet {
    std::uint8_t pid;
    std::vector<std::uint8_t> payload;
};

// The frames the host wrote, from `at`; traps on bytes that are not whole frames.
std::vector<Packet> FramesFrom(const std::vector<std::uint8_t> &out, std::size_t at) {
    std::vector<Packet> packets;
    while (at < out.size()) {
        if (out.size() - at < 11 || out[at] != 0xEF || out[at + 1] != 0x01) __builtin_trap();
        const std::size_t length = out[at + 7] * 256u + out[at + 8];
        if (length < 2 || out.size() - at < 9 + length) __builtin_trap();
        packets.push_back(Packet{out[at + 6],
                                 {out.begin() + static_cast<std::ptrdiff_t>(at + 9),
                                  out.begin() + static_cast<std::ptrdiff_t>(at + 7 + length)}});
        at += 9 + length;
    }
    return packets;
}

// The data phase carried exactly `expected`, in packets of `size` and one end packet.
void CheckDataPhase(const std::vector<Packet> &packets, const std::vector<std::uint8_t> &expected,
                    std::size_t size) {
    if (packets.empty() || packets.back().pid != 0x08) __builtin_trap();
    std::vector<std::uint8_t> carried;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const bool last = i + 1 == packets.size();
        if (!last && (packets[i].pid != 0x02 || packets[i].payload.size() != size))
            __builtin_trap();
        if (last && packets[i].payload.size() > size) __builtin_trap();
        carried.insert(carried.end(), packets[i].payload.begin(), packets[i].payload.end());
    }
    if (carried != expected) __builtin_trap();
}

void Classify(int result) {
    fuzz::ExpectResult(result, {-1, -2, -3, -4});
    refusedByCode.Reached(result > 0);
    notAnAck.Reached(result == -3);
    noAck.Reached(result == -2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t pick = in.Byte();
    fuzz::DefaultGeometry();
    const int width = 1 + (pick >> 4);  // 1 .. 16
    const int height = 1 + ((pick * 5) & 0x1F);
    KRTSetIMGLen(width, height);
    const std::size_t packetSize = 32u << (pick & 3);

    for (int transfer = 0; transfer < 4 && !in.empty(); ++transfer) {
        const std::uint8_t selector = in.Byte();
        const int length = in.Byte() * 4 - 8 + (selector >> 1);  // a few below 1 too
        std::vector<std::uint8_t> reply = fuzz::ScriptedReply(in);

        fuzz::QuietFake fake;
        // An empty read moves the virtual clock on by 100 ms, so every wait ends quickly.
        fake.portTimeouts = {0, 100, 0, 0, 100};
        fuzz::ReplyAfterFrames module(fake);
        module.Queue(std::move(reply));
        DeviceHandle *handle = protocol::NewDeviceHandle(DEVICE_COM, static_cast<int>(packetSize));
        if (handle == nullptr) return 0;
        handle->hDevice = reinterpret_cast<platform::OsHandle>(0x100);

        if ((selector & 1) == 0) {
            const std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
            std::vector<std::uint8_t> tmpl(n);
            for (std::size_t i = 0; i < n; ++i) tmpl[i] = static_cast<std::uint8_t>(i * 7 + 1);
            const std::size_t command = fake.output.size();
            const int result =
                KRTDownChar(handle, 0xFFFFFFFF, 1, n > 0 ? tmpl.data() : nullptr, length);
            Classify(result);
            if (length < 1 && result != -4) __builtin_trap();
            if (result == 0) {
                const std::vector<Packet> frames = FramesFrom(fake.output, command);
                if (frames.empty() || frames.front().pid != 0x01) __builtin_trap();
                CheckDataPhase({frames.begin() + 1, frames.end()}, tmpl, packetSize);
                templateSent.Reached();
            } else if (module.frames() > 1) {
                __builtin_trap();  // data went out without an acknowledgement of 0
            }
        } else {
            const std::size_t pixels = static_cast<std::size_t>(width * height);
            std::vector<std::uint8_t> image(pixels);
            for (std::size_t i = 0; i < pixels; ++i) image[i] = static_cast<std::uint8_t>(i * 37);
            const int result = KRTDownImage(handle, 0xFFFFFFFF, image.data(), length);
            Classify(result);
            if (length < 0 && result != -4) __builtin_trap();
            if (result == 0) {
                // Rows reversed, then two pixels a byte, the first in the high nibble.
                std::vector<std::uint8_t> reversed(pixels);
                for (int row = 0; row < height; ++row)
                    for (int x = 0; x < width; ++x)
                        reversed[static_cast<std::size_t>(row * width + x)] =
                            image[static_cast<std::size_t>((height - 1 - row) * width + x)];
                std::size_t count = static_cast<std::size_t>(length / 2);
                if (count > pixels / 2) count = pixels / 2;
                std::vector<std::uint8_t> packed(count);
                for (std::size_t i = 0; i < count; ++i)
                    packed[i] = static_cast<std::uint8_t>((reversed[2 * i] & 0xF0) |
                                                          (reversed[2 * i + 1] >> 4));
                const std::vector<Packet> frames = FramesFrom(fake.output, 0);
                if (frames.empty() || frames.front().pid != 0x01) __builtin_trap();
                CheckDataPhase({frames.begin() + 1, frames.end()}, packed, packetSize);
                imageSent.Reached();
            } else if (module.frames() > 1) {
                __builtin_trap();
            }
        }
        protocol::CloseDevice(handle);
    }
    fuzz::DefaultGeometry();
    return 0;
}
