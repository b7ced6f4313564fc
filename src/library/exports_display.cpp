// Exported entry points: painting an image into a window.
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTShowFingerData(void *, const unsigned char *) noexcept {
    return 21;
}

}  // extern "C"
