// SPDX-License-Identifier: MIT
#include "protocol/link_operations.h"

#include <initializer_list>

namespace krt::link {

// The three tables are defined by their links; only their names are known here.
const Operations *LinkFor(int deviceType) {
    for (const Operations *link : {&kUsbLink, &kSerialLink, &kUDiskLink})
        if (link->deviceType == deviceType) return link;
    return nullptr;
}

}  // namespace krt::link
