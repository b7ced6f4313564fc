// SPDX-License-Identifier: MIT
// Exported entry points: painting an image into a window, and the display it is on.
#include "host/show.h"
#include "krt.h"
#include "platform/painting.h"

extern "C" {

KRT_EXPORT int KRT_API KRTShowFingerData(void *window, const unsigned char *image) noexcept {
    return krt::host::ShowFingerData(window, image);
}

KRT_EXPORT int KRT_API KRTSetDisplayName(const char *name) noexcept {
    return krt::platform::SetPaintDisplayName(name) ? KRT_OK : KRT_ERR_PARAMETER;
}

}  // extern "C"
