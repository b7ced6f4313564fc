// SPDX-License-Identifier: MIT
#include "transfer/image.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "host/image_geometry.h"
#include "link/raw_data.h"
#include "protocol/exchange.h"
#include "transfer/data_phase.h"

namespace krt::transfer {
namespace {

using protocol::Instruction;
using protocol::Params;

// The geometry an image transfer can move: both sides at least 1, and small enough for every
// count the transfers report (twice the pixel count included) to fit in an int.
bool TransferableGeometry(host::ImageGeometry &g) {
    g = host::CurrentImageGeometry();
    return g.usable && g.width >= 1 && g.height >= 1 && g.pixels <= INT_MAX / 2;
}

std::unique_ptr<std::uint8_t[]> Allocate(std::size_t count) {
    return std::unique_ptr<std::uint8_t[]>(new (std::nothrow) std::uint8_t[count]());
}

int ReceiveTransferAck(DeviceHandle *handle, Instruction instruction) {
    protocol::Reply reply;
    return protocol::ReceiveAck(handle, instruction, reply);
}

}  // namespace

void PackPixels(std::uint8_t *image, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels / 2; ++i)
        image[i] = static_cast<std::uint8_t>((image[2 * i] & 0xF0) | (image[2 * i + 1] >> 4));
}

void UnpackPixels(const std::uint8_t *packed, std::uint8_t *image, std::size_t pixels) {
    for (std::size_t i = 0; i < pixels / 2; ++i) {
        image[2 * i] = static_cast<std::uint8_t>(packed[i] & 0xF0);
        image[2 * i + 1] = static_cast<std::uint8_t>((packed[i] & 0x0F) << 4);
    }
    if (pixels % 2 != 0) image[pixels - 1] = 0;
}

void ReverseRows(const std::uint8_t *from, std::uint8_t *to, std::size_t width,
                 std::size_t height) {
    for (std::size_t row = 0; row < height; ++row)
        std::memcpy(to + row * width, from + (height - 1 - row) * width, width);
}

int UpImage(DeviceHandle *handle, std::uint32_t address, std::uint8_t *image, int *imageSize) {
    if (image == nullptr) return -1;
    host::ImageGeometry g;
    if (!TransferableGeometry(g)) return -4;
    const int pixels = static_cast<int>(g.pixels);
    // The unpacking's working copy is made before anything is sent, so that a lack of memory
    // leaves the module untouched.
    std::unique_ptr<std::uint8_t[]> work;
    if (!link::HasRawDataPhase(handle)) {
        work = Allocate(g.pixels);
        if (work == nullptr) return -4;
    }
    if (const int sent = protocol::SendCommand(handle, address, Instruction::UpImage, Params{});
        sent != 0)
        return sent;

    if (link::HasRawDataPhase(handle)) {
        // Written before the read, then replaced by what the read brought.
        if (imageSize != nullptr) *imageSize = pixels;
        ReportProgress(handle, 0, g.pixels);
        int received = pixels;
        const int result = link::RawReadImage(handle, image, pixels, &received);
        if (result == 0) {
            received = std::clamp(received, 0, pixels);
            if (imageSize != nullptr) *imageSize = received;
            ReportProgress(handle, static_cast<std::size_t>(received), g.pixels);
        }
        return result;
    }
    const int ack = ReceiveTransferAck(handle, Instruction::UpImage);
    if (ack != 0) return ack;
    // The packed bytes land in the caller's image; unpacked, the image replaces them. Two
    // pixels travel in a byte, so the geometry holds pixels / 2 of them: anything beyond is
    // surplus (-2), and the size reported never exceeds the pixel count.
    const std::size_t packedBytes = g.pixels / 2;
    const ReceivedData up =
        ReceiveData(handle, image, packedBytes, packedBytes, UploadRules{-2, false});
    if (!up.ended) return up.result;
    UnpackPixels(image, work.get(), g.pixels);
    std::memcpy(image, work.get(), g.pixels);
    if (imageSize != nullptr) *imageSize = static_cast<int>(2 * up.kept);
    return up.result;
}

int DownImage(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *image,
              int imageLength) {
    if (image == nullptr) return -2;
    host::ImageGeometry g;
    if (!TransferableGeometry(g)) return -4;
    const bool raw = link::HasRawDataPhase(handle);
    // On the serial link imageLength pixels travel: a negative count is refused, one beyond
    // the image is held to the whole image.
    if (!raw && imageLength < 0) return -4;
    const auto work = Allocate(g.pixels);
    if (work == nullptr) return -4;
    ReverseRows(image, work.get(), static_cast<std::size_t>(g.width),
                static_cast<std::size_t>(g.height));
    if (const int sent = protocol::SendCommand(handle, address, Instruction::DownImage, Params{});
        sent != 0)
        return sent;

    if (raw) {
        ReportProgress(handle, 0, g.pixels);
        const int result = link::RawWriteImage(handle, work.get(), static_cast<int>(g.pixels));
        if (result == 0) ReportProgress(handle, g.pixels, g.pixels);
        return result;
    }
    const int ack = ReceiveTransferAck(handle, Instruction::DownImage);
    if (ack != 0) return ack;
    PackPixels(work.get(), g.pixels);
    const std::size_t count = std::min(static_cast<std::size_t>(imageLength / 2), g.pixels / 2);
    const std::uint32_t pause =
        protocol::GetPacketSize(handle) <= 128 ? kShortPacketPause : kLongPacketPause;
    return SendData(handle, address, work.get(), count, pause);
}

}  // namespace krt::transfer
