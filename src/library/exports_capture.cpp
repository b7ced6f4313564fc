// Exported entry points: capture, enrolment and matching.
#include "commands/capture.h"
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTGetImage(DeviceHandle *handle, uint32_t address) noexcept {
    return krt::commands::GetImage(handle, address);
}

}  // extern "C"
