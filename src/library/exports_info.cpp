// Exported entry points: the library's version and the reason of the last failure.
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetVersion(void) noexcept {
    return KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH;
}

KRT_EXPORT int KRT_API KRTGetLastOsError(char *text, int size) noexcept {
    if (text != nullptr && size > 0) text[0] = '\0';
    return 0;
}

}  // extern "C"
