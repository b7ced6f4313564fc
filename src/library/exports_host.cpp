// SPDX-License-Identifier: MIT
// Exported entry points: host utilities that need no module (grey-scale and pseudo-colour
// BMP files, whole-file reads and writes, Base64 and hexadecimal text, result texts) and the
// image geometry.
#include "host/bmp.h"
#include "host/color_bmp.h"
#include "host/encodings.h"
#include "host/files.h"
#include "host/result_texts.h"
#include "krt.h"
#include "settings/process_values.h"

extern "C" {

// Gives C callers the host-side helpers for texts, encodings, files and bitmaps, and holds the
// image size. No function here takes a device handle, so none opens a CallScope; the helpers'
// results are returned unchanged. The width and height live in krt::Process(), shared by the whole
// process.
KRT_EXPORT void KRT_API KRTErr2Str(int code, char *text) noexcept {
    krt::host::Err2Str(code, text);
}

KRT_EXPORT int KRT_API KRTByteTOBase64(const unsigned char *data, int length, char *text) noexcept {
    return krt::host::ByteToBase64(data, length, text);
}

KRT_EXPORT int KRT_API KRTBase64TOByte(const char *text, int *length,
                                       unsigned char *data) noexcept {
    return krt::host::Base64ToByte(text, length, data);
}

KRT_EXPORT int KRT_API KRTByteToHexstr(const unsigned char *data, int length, char *text) noexcept {
    return krt::host::ByteToHexstr(data, length, text);
}

// Here length is a pointer, while KRTByteToHexstr takes it by value, because the decoder has a
// byte count to exchange with the caller. KRTBase64TOByte follows the same pattern.
KRT_EXPORT int KRT_API KRTHexstrToByte(const char *text, int *length,
                                       unsigned char *data) noexcept {
    return krt::host::HexstrToByte(text, length, data);
}

KRT_EXPORT int KRT_API KRTWriteFile(const unsigned char *data, int length,
                                    const char *path) noexcept {
    return krt::host::WriteFile(data, length, path);
}

// The buffer comes first and the path last, as in KRTWriteFile; length is forwarded without a
// check at this level.
KRT_EXPORT int KRT_API KRTReadFile(unsigned char *data, int length, const char *path) noexcept {
    return krt::host::ReadFile(data, length, path);
}

KRT_EXPORT int KRT_API KRTImgData2BMP(const unsigned char *image, const char *path) noexcept {
    return krt::host::ImgData2Bmp(image, path);
}

// The first argument is ignored but keeps its place in the exported signature. The others are
// reordered for the helper, which takes the path before the image and its size.
KRT_EXPORT int KRT_API KRTGetImgDataFromBMP(int /*reserved*/, const char *path,
                                            unsigned char *image, int *imageSize) noexcept {
    return krt::host::GetImgDataFromBmp(path, image, imageSize);
}

// The output path comes before the input path. Both are const char pointers, so exchanging them
// compiles and would make the source file the destination.
KRT_EXPORT int KRT_API KRTColorBMP(const char *outputPath, const char *inputPath,
                                   int colorMap) noexcept {
    return krt::host::ColorBmp(outputPath, inputPath, colorMap);
}

// Stores both values as given, zero and negative ones included, and reports success regardless.
// The new size holds for the whole process, not for one handle.
KRT_EXPORT int KRT_API KRTSetIMGLen(int width, int height) noexcept {
    krt::Process().imageWidth = width;
    krt::Process().imageHeight = height;
    return KRT_OK;
}

// Either pointer may be null, so a caller can ask for just one dimension; with both null the call
// still returns KRT_OK.
KRT_EXPORT int KRT_API KRTGetIMGLen(int *width, int *height) noexcept {
    if (width != nullptr) *width = krt::Process().imageWidth;
    if (height != nullptr) *height = krt::Process().imageHeight;
    return KRT_OK;
}

}  // extern "C"
