#include "protocol/device_handle.h"

#include <new>

namespace krt::protocol {
namespace {

void CloseField(platform::OsHandle &field) {
    if (platform::IsOpen(field)) {
        platform::Active().CloseHandle(field);
        field = platform::kInvalidHandle;
    }
}

}  // namespace

DeviceHandle *NewDeviceHandle(int type, int packetSize) {
    return new (std::nothrow) DeviceHandle{type, packetSize, platform::kInvalidHandle,
                                           platform::kInvalidHandle, platform::kInvalidHandle};
}

int GetDeviceType(const DeviceHandle *handle) {
    return IsNoModule(handle) ? -1 : handle->type;
}

int GetPacketSize(const DeviceHandle *handle) {
    return IsNoModule(handle) ? -1 : handle->packetSize;
}

int SetHandlePacketSize(DeviceHandle *handle, int packetSize) {
    if (IsNoModule(handle)) return -1;
    handle->packetSize = packetSize;
    return 0;
}

int CloseDevice(DeviceHandle *handle) {
    if (IsNoModule(handle)) return 1;
    switch (handle->type) {
        case DEVICE_USB:
            CloseField(handle->hPipeOut);
            CloseField(handle->hPipeIn);
            CloseField(handle->hDevice);
            break;
        case DEVICE_COM:
        case DEVICE_UDISK:
            CloseField(handle->hDevice);
            break;
        default:
            return -1;
    }
    delete handle;
    return 0;
}

}  // namespace krt::protocol
