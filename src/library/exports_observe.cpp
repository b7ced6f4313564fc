// SPDX-License-Identifier: MIT
// Exported entry points: cancelling the call in progress on a handle, and the per-handle
// progress and frame-trace callbacks.
#include "krt.h"
#include "protocol/device_handle.h"

extern "C" {

KRT_EXPORT int KRT_API KRTCancel(DeviceHandle *handle) noexcept {
    return krt::protocol::Cancel(handle);
}

KRT_EXPORT int KRT_API KRTSetHandleProgressCallback(DeviceHandle *handle,
                                                    KRTHandleProgressCallback callback,
                                                    void *context) noexcept {
    if (!krt::protocol::IsLive(handle)) return KRT_ERR_SEND;
    handle->progress = callback;
    handle->progressContext = callback != nullptr ? context : nullptr;
    return KRT_OK;
}

KRT_EXPORT int KRT_API KRTSetTraceCallback(DeviceHandle *handle, KRTTraceCallback callback,
                                           void *context) noexcept {
    if (!krt::protocol::IsLive(handle)) return KRT_ERR_SEND;
    handle->trace = callback;
    handle->traceContext = callback != nullptr ? context : nullptr;
    return KRT_OK;
}

}  // extern "C"
