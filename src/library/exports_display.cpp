// SPDX-License-Identifier: MIT
// Exported entry points: painting an image into a window.
#include "host/show.h"
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTShowFingerData(void *window, const unsigned char *image) noexcept {
    return krt::host::ShowFingerData(window, image);
}

}  // extern "C"
