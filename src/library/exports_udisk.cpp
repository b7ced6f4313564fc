// SPDX-License-Identifier: MIT
// Exported entry points: counting mass-storage modules.
#include "krt.h"
#include "link/links.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetUDiskNum(int *letters) noexcept {
    return krt::link::UDiskGetNum(letters);
}

}  // extern "C"
