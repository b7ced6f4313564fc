// SPDX-License-Identifier: MIT
// Exported entry points: opening, closing, password check, and the settings of the open.
#include <cstring>

#include "krt.h"
#include "platform/platform.h"
#include "protocol/device_handle.h"
#include "protocol/open.h"
#include "settings/process_values.h"

extern "C" {

// Opens and closes devices, checks a module's password and stores process-wide settings for the
// open. Opening uses no CallScope because no handle exists yet, and closing passes the handle
// straight to the protocol layer; only the password check runs as a scoped call. The two setters
// take no handle and write to krt::Process(), so their values are shared by the whole process.
KRT_EXPORT int KRT_API KRTOpenDeviceEx(DeviceHandle **handleOut, int deviceType, int comPort,
                                       int baudMultiplier, int packetSizeCode,
                                       int deviceIndex) noexcept {
    return krt::protocol::OpenDevice(handleOut, deviceType, comPort, baudMultiplier, packetSizeCode,
                                     deviceIndex);
}

KRT_EXPORT int KRT_API KRTCloseDeviceEx(DeviceHandle *handle) noexcept {
    return krt::protocol::CloseDevice(handle);
}

KRT_EXPORT int KRT_API KRTVfyPwd(DeviceHandle *handle, uint32_t address,
                                 unsigned char *password) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::protocol::VerifyPassword(handle, address, password));
}

KRT_EXPORT int KRT_API KRTSetOpenPassword(const unsigned char *password) noexcept {
    if (password == nullptr) return KRT_ERR_PARAMETER;
    // Copies exactly four raw bytes, with no terminator expected; the caller may reuse its buffer
    // afterwards.
    std::memcpy(krt::Process().openPassword.data(), password, 4);
    return KRT_OK;
}

KRT_EXPORT int KRT_API KRTSetComPortName(int comPort, const char *path) noexcept {
    if (comPort < 1 || comPort > krt::kComPortCount) return KRT_ERR_PARAMETER;
    // Ports count from 1 and slots from 0: port 3 uses slot 2. The range check above keeps the
    // index from going negative.
    std::string &slot = krt::Process().comPortPaths[static_cast<std::size_t>(comPort - 1)];
    if (path == nullptr) {
        slot.clear();
        return KRT_OK;
    }
    // Looking one character past the limit tells a path of exactly kMaxPathLength, which is
    // accepted, from a longer one, and bounds the scan when no terminator turns up.
    const std::size_t length = strnlen(path, krt::platform::kMaxPathLength + 1);
    if (length > krt::platform::kMaxPathLength) return KRT_ERR_PARAMETER;
    // assign may allocate and throw, which would end the process in a noexcept function. When it
    // throws, the slot keeps its previous path.
    try {
        slot.assign(path, length);
    } catch (...) {
        return KRT_ERR_MEMORY;
    }
    return KRT_OK;
}

}  // extern "C"
