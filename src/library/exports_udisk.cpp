// Exported entry points: counting mass-storage modules.
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetUDiskNum(int *) noexcept {
    return 0;
}

}  // extern "C"
