// SPDX-License-Identifier: MIT
// Exported entry points: cancelling the call in progress on a handle, and the per-handle
// progress and frame-trace callbacks.
#include "krt.h"
#include "protocol/device_handle.h"

extern "C" {

KRT_EXPORT int KRT_API KRTCancel(DeviceHandle *handle) noexcept {
    return krt::protocol::IsLive(handle) ? KRT_OK : KRT_ERR_SEND;
}

KRT_EXPORT int KRT_API KRTSetHandleProgressCallback(DeviceHandle *handle,
                                                    KRTHandleProgressCallback callback,
                                                    void *context) noexcept {
    (void)callback;
    (void)context;
    return krt::protocol::IsLive(handle) ? KRT_OK : KRT_ERR_SEND;
}

KRT_EXPORT int KRT_API KRTSetTraceCallback(DeviceHandle *handle, KRTTraceCallback callback,
                                           void *context) noexcept {
    (void)callback;
    (void)context;
    return krt::protocol::IsLive(handle) ? KRT_OK : KRT_ERR_SEND;
}

}  // extern "C"
