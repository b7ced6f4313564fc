// SPDX-License-Identifier: MIT
// The USB driver group of the platform layer on a system without the module's driver: no
// interface set can be had, no file opens and no request succeeds, so the USB link counts no
// module and every open of one fails at once.
#include "platform/platform.h"

namespace krt::platform {

OsHandle Platform::GetDeviceInterfaceSet(const Guid &) {
    return kInvalidHandle;
}

EnumResult Platform::EnumDeviceInterface(OsHandle, const Guid &, std::uint32_t, DeviceInterface *) {
    return EnumResult::NoMoreItems;
}

int Platform::GetDeviceInterfacePath(OsHandle, const DeviceInterface &, char *, std::size_t) {
    return -1;
}

bool Platform::DestroyDeviceInterfaceSet(OsHandle) {
    return false;
}

OsHandle Platform::OpenDeviceFile(const char *) {
    return kInvalidHandle;
}

bool Platform::ReadDeviceFile(OsHandle, std::uint8_t *, std::uint32_t, std::uint32_t *done) {
    if (done != nullptr) *done = 0;
    return false;
}

bool Platform::WriteDeviceFile(OsHandle, const std::uint8_t *, std::uint32_t, std::uint32_t *done) {
    if (done != nullptr) *done = 0;
    return false;
}

bool Platform::DeviceIoControl(OsHandle, std::uint32_t, const std::uint8_t *, std::uint32_t,
                               std::uint32_t, OsHandle) {
    return false;
}

OsHandle Platform::CreateManualResetEvent() {
    return nullptr;
}

bool Platform::ResetEvent(OsHandle) {
    return false;
}

WaitResult Platform::WaitForEvent(OsHandle, std::uint32_t) {
    return WaitResult::Failed;
}

}  // namespace krt::platform
