// SPDX-License-Identifier: MIT
#include "link/operations.h"

#include "link/links.h"

namespace krt::link {

// Closes record handles and finds link tables. Resetting the field means a second close of the
// same field does nothing.
void CloseField(platform::OsHandle &field) {
    if (platform::IsOpen(field)) platform::Active().CloseHandle(field);
    field = platform::kInvalidHandle;
}

const Operations *LinkFor(int deviceType) {
    // Compares each table's own deviceType, so the list order does not matter while those values
    // differ.
    for (const Operations *link : {&kUsbLink, &kSerialLink, &kUDiskLink})
        if (link->deviceType == deviceType) return link;
    return nullptr;
}

}  // namespace krt::link
