// SPDX-License-Identifier: MIT
// Exported entry points: template library management.
#include "commands/templates.h"
#include "krt.h"
#include "protocol/device_handle.h"

extern "C" {

// Passes template library requests from C callers to the command layer. Each call opens a
// CallScope on its handle, runs a single command and returns its result through Finish. Buffer
// numbers, page numbers and output pointers are forwarded unchecked, so the commands decide what
// is valid.
KRT_EXPORT int KRT_API KRTStoreChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                    int pageId) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::StoreChar(handle, address, bufferId, pageId));
}

// Keeps the argument order of KRTStoreChar, buffer before page. Both are ints, so a swapped pair
// compiles unnoticed.
KRT_EXPORT int KRT_API KRTLoadChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                   int pageId) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::LoadChar(handle, address, bufferId, pageId));
}

// The second number is a count, not a last page: pages 10 to 14 are startPage 10 with pageCount 5.
KRT_EXPORT int KRT_API KRTDelChar(DeviceHandle *handle, uint32_t address, int startPage,
                                  int pageCount) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::DelChar(handle, address, startPage, pageCount));
}

KRT_EXPORT int KRT_API KRTEmpty(DeviceHandle *handle, uint32_t address) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::Empty(handle, address));
}

KRT_EXPORT int KRT_API KRTTemplateNum(DeviceHandle *handle, uint32_t address, int *count) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::TemplateNum(handle, address, count));
}

// No size accompanies table, so the caller must provide room for a full index page.
KRT_EXPORT int KRT_API KRTReadIndexTable(DeviceHandle *handle, uint32_t address, int indexPage,
                                         unsigned char *table) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::commands::ReadIndexTable(handle, address, indexPage, table));
}

}  // extern "C"
