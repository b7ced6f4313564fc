// SPDX-License-Identifier: MIT
// Exported entry points: template, information-page and image transfer, and the progress hook.
#include "krt.h"
#include "protocol/device_handle.h"
#include "settings/process_values.h"
#include "transfer/image.h"
#include "transfer/template.h"

extern "C" {

// Moves templates, information pages and images between the caller and a module, and holds the
// process-wide progress hook. The functions that take a handle open a CallScope on it, run one
// transfer and return its result through Finish. The template length calls and the hook take no
// handle and therefore use no scope. Failure codes can come from the link itself, because the raw
// data calls hand them up unchanged.
KRT_EXPORT int KRT_API KRTSetCharLen(int length) noexcept {
    return krt::transfer::SetCharLen(length);
}

KRT_EXPORT int KRT_API KRTGetCharLen(int *length) noexcept {
    return krt::transfer::GetCharLen(length);
}

// length is a pointer here and a plain value in KRTDownChar: the upload can report a size through
// it, while the download is told how much the caller supplies.
KRT_EXPORT int KRT_API KRTUpChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                 unsigned char *data, int *length) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::UpChar(handle, address, bufferId, data, length));
}

KRT_EXPORT int KRT_API KRTDownChar(DeviceHandle *handle, uint32_t address, int bufferId,
                                   const unsigned char *data, int length) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::DownChar(handle, address, bufferId, data, length));
}

// Takes a path where KRTUpChar takes a buffer and a length, so the caller needs no memory for the
// template and gets no byte count back.
KRT_EXPORT int KRT_API KRTUpChar2File(DeviceHandle *handle, uint32_t address, int bufferId,
                                      const char *path) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::UpChar2File(handle, address, bufferId, path));
}

KRT_EXPORT int KRT_API KRTDownCharFromFile(DeviceHandle *handle, uint32_t address, int bufferId,
                                           const char *path) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::DownCharFromFile(handle, address, bufferId, path));
}

// There is neither a size argument nor a reported count, so the buffer must be large enough for
// the whole information page before the call.
KRT_EXPORT int KRT_API KRTReadInfPage(DeviceHandle *handle, uint32_t address,
                                      unsigned char *data) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::ReadInfPage(handle, address, data));
}

KRT_EXPORT int KRT_API KRTUpImage(DeviceHandle *handle, uint32_t address, unsigned char *image,
                                  int *imageSize) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::UpImage(handle, address, image, imageSize));
}

// imageLength is the caller's statement of how many bytes image holds; it goes to the transfer as
// given, without being compared with the size set by KRTSetIMGLen at this level.
KRT_EXPORT int KRT_API KRTDownImage(DeviceHandle *handle, uint32_t address,
                                    const unsigned char *image, int imageLength) noexcept {
    const krt::protocol::CallScope call(handle);
    return call.Finish(krt::transfer::DownImage(handle, address, image, imageLength));
}

// Sets one hook for the whole process, apart from the per-handle one of
// KRTSetHandleProgressCallback. A later call replaces the earlier pair. Only the context pointer
// is kept, so what it points to stays the caller's and must outlive its use by the callback. Here
// the context is stored even when callback is null.
KRT_EXPORT int KRT_API KRTSetProgressCallback(KRTProgressCallback callback,
                                              void *context) noexcept {
    krt::Process().progress = callback;
    krt::Process().progressContext = context;
    return KRT_OK;
}

}  // extern "C"
