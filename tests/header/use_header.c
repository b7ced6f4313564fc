/* SPDX-License-Identifier: MIT */
/* Compiled in every language mode by the header checks: krt.h must give no warning in any of
 * them, so a C89 program, a C++98 one and a C++23 one can all include it as it is. The file
 * uses the header's kinds of declaration (function, function-pointer type with the calling
 * convention, enums, the opaque handle) so that each is really parsed. */
#include <krt.h>

static void KRT_API OnProgress(int bytesDone, int bytesExpected, void *context) {
    (void)bytesDone;
    (void)bytesExpected;
    (void)context;
}

int krt_header_check(DeviceHandle *handle, void *context);

/* Written in the common subset of C89 and C++98, and free of casts, so that the strictest
 * warnings of each language find nothing to say about this file itself. */
int krt_header_check(DeviceHandle *handle, void *context) {
    KRTProgressCallback callback = OnProgress;
    int(KRT_API * open)(DeviceHandle **, int, int, int, int, int) = KRTOpenDeviceEx;
    DeviceType type = DEVICE_COM;
    int total = KRTGetVersion() + KRT_ERR_PARAMETER + KRTCloseDeviceEx(handle);
    (void)open;
    (void)KRTSetProgressCallback(callback, context);
    if (type == DEVICE_COM) total += 1;
    return total;
}
