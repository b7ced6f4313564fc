// SPDX-License-Identifier: MIT
// Exported entry points: template library management.
#include "commands/templates.h"
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTStoreChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                    int pageId) noexcept {
    return krt::commands::StoreChar(handle, address, bufferId, pageId);
}

KRT_EXPORT int KRT_API KRTLoadChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                   int pageId) noexcept {
    return krt::commands::LoadChar(handle, address, bufferId, pageId);
}

KRT_EXPORT int KRT_API KRTDelChar(DeviceHandle *handle, uint32_t address, int startPage,
                                  int pageCount) noexcept {
    return krt::commands::DelChar(handle, address, startPage, pageCount);
}

KRT_EXPORT int KRT_API KRTEmpty(DeviceHandle *handle, uint32_t address) noexcept {
    return krt::commands::Empty(handle, address);
}

KRT_EXPORT int KRT_API KRTTemplateNum(DeviceHandle *handle, uint32_t address, int *count) noexcept {
    return krt::commands::TemplateNum(handle, address, count);
}

KRT_EXPORT int KRT_API KRTReadIndexTable(DeviceHandle *handle, uint32_t address, int indexPage,
                                         unsigned char *table) noexcept {
    return krt::commands::ReadIndexTable(handle, address, indexPage, table);
}

}  // extern "C"
