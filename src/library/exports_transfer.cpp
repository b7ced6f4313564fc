// Exported entry points: template, information-page and image transfer, and the progress hook.
#include "krt.h"

extern "C" {

KRT_EXPORT int KRT_API KRTSetCharLen(int) noexcept {
    return KRT_OK;
}
KRT_EXPORT int KRT_API KRTGetCharLen(int *) noexcept {
    return KRT_OK;
}
KRT_EXPORT int KRT_API KRTUpChar(DeviceHandle *, uint32_t, int, unsigned char *, int *) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTDownChar(DeviceHandle *, uint32_t, int, const unsigned char *,
                                   int) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTUpChar2File(DeviceHandle *, uint32_t, int, const char *) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTDownCharFromFile(DeviceHandle *, uint32_t, int, const char *) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTReadInfPage(DeviceHandle *, uint32_t, unsigned char *) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTUpImage(DeviceHandle *, uint32_t, unsigned char *, int *) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTDownImage(DeviceHandle *, uint32_t, const unsigned char *, int) noexcept {
    return KRT_ERR_SEND;
}
KRT_EXPORT int KRT_API KRTSetProgressCallback(KRTProgressCallback, void *) noexcept {
    return KRT_OK;
}

}  // extern "C"
