// SPDX-License-Identifier: MIT
// Exported entry points: capture, enrolment and matching.
#include "commands/capture.h"
#include "krt.h"
#include "protocol/device_handle.h"

extern "C" {

// Passes capture, enrolment and matching requests from C callers to the command layer. Each entry
// point builds a CallScope on the handle, runs one command, and returns what Finish makes of its
// result. The scope must be a named object built first: it then exists before the command runs and
// is destroyed only after Finish has returned.
KRT_EXPORT int KRT_API KRTGetImage(DeviceHandle *handle, uint32_t address) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::GetImage(handle, address));
}

KRT_EXPORT int KRT_API KRTGenChar(DeviceHandle *handle, uint32_t address, int bufferId) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::GenChar(handle, address, bufferId));
}

KRT_EXPORT int KRT_API KRTMatch(DeviceHandle *handle, uint32_t address, int *score) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::Match(handle, address, score));
}

KRT_EXPORT int KRT_API KRTSearch(DeviceHandle *handle, uint32_t address, int bufferId,
                                 int startPage, int pageCount, int *pageId, int *score) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(
        krt::commands::Search(handle, address, bufferId, startPage, pageCount, pageId, score));
}

// Takes the same arguments in the same order as KRTSearch and differs only in the command it runs,
// so a caller can switch between the two without other changes. pageId and score go to the command
// unexamined.
KRT_EXPORT int KRT_API KRTHighSpeedSearch(DeviceHandle *handle, uint32_t address, int bufferId,
                                          int startPage, int pageCount, int *pageId,
                                          int *score) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::HighSpeedSearch(handle, address, bufferId, startPage,
                                                      pageCount, pageId, score));
}

KRT_EXPORT int KRT_API KRTRegModule(DeviceHandle *handle, uint32_t address) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::RegModule(handle, address));
}

}  // extern "C"
