// SPDX-License-Identifier: MIT
#include "link/raw_data.h"

#include "link/links.h"

namespace krt::link {

int RawReadData(DeviceHandle *handle, std::uint8_t *data, int *count, std::uint32_t waitMs) {
    if (count == nullptr) return KRT_ERR_SEND;
    switch (protocol::GetDeviceType(handle)) {
        case DEVICE_USB:
            return UsbReadData(handle, data, *count, waitMs, count);
        case DEVICE_UDISK:
            return UDiskReadData(handle, data, count, waitMs);
        default:
            return KRT_ERR_SEND;
    }
}

int RawWriteData(DeviceHandle *handle, const std::uint8_t *data, int count, std::uint32_t waitMs) {
    switch (protocol::GetDeviceType(handle)) {
        case DEVICE_USB:
            return UsbWriteData(handle, data, count);
        case DEVICE_UDISK:
            return UDiskWriteData(handle, data, count, waitMs);
        default:
            return KRT_ERR_SEND;
    }
}

int RawReadImage(DeviceHandle *handle, std::uint8_t *image, int count, int *received) {
    if (received != nullptr) *received = count;
    switch (protocol::GetDeviceType(handle)) {
        case DEVICE_USB:
            return UsbReadImage(handle, image, count, received);
        case DEVICE_UDISK:
            return UDiskReadImage(handle, image, count);
        default:
            return KRT_ERR_SEND;
    }
}

int RawWriteImage(DeviceHandle *handle, const std::uint8_t *image, int count) {
    switch (protocol::GetDeviceType(handle)) {
        case DEVICE_USB:
            return UsbWriteImage(handle, image, count);
        case DEVICE_UDISK:
            return UDiskWriteImage(handle, image, count);
        default:
            return KRT_ERR_SEND;
    }
}

}  // namespace krt::link
