// SPDX-License-Identifier: MIT
#include "link/raw_data.h"

#include "link/operations.h"

namespace krt::link {
namespace {

// The link's operations when it has a raw data phase, else null.
const Operations *RawLink(const DeviceHandle *handle) {
    const Operations *link = protocol::GetLink(handle);
    // Testing readData alone is enough, because a link table fills all four raw members or none.
    return link != nullptr && link->readData != nullptr ? link : nullptr;
}

}  // namespace

bool HasRawDataPhase(const DeviceHandle *handle) {
    return RawLink(handle) != nullptr;
}

int RawReadData(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs) {
    // Refused before the link is looked up, since the count is both the request and the answer.
    if (count == nullptr) return KRT_ERR_SEND;
    const Operations *link = RawLink(handle);
    return link == nullptr ? KRT_ERR_SEND : link->readData(handle, data, count, waitMs);
}

int RawWriteData(DeviceHandle *handle, const std::uint8_t *data, int count, std::uint32_t waitMs) {
    const Operations *link = RawLink(handle);
    return link == nullptr ? KRT_ERR_SEND : link->writeData(handle, data, count, waitMs);
}

int RawReadImage(DeviceHandle *handle, std::uint8_t *image, int count, int *received) {
    // Preset because the mass-storage link reports no count. For a request of 1000 bytes, a USB
    // read that brings 600 replaces it with 600, while mass storage leaves 1000. A failed USB read
    // also leaves the preset, so check the result first.
    if (received != nullptr) *received = count;
    const Operations *link = RawLink(handle);
    return link == nullptr ? KRT_ERR_SEND : link->readImage(handle, image, count, received);
}

int RawWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count) {
    const Operations *link = RawLink(handle);
    // The null test comes first, so a handle without a raw phase gets KRT_ERR_SEND and no null
    // member is called.
    return link == nullptr ? KRT_ERR_SEND : link->writeImage(handle, image, count);
}

}  // namespace krt::link
