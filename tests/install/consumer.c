/* SPDX-License-Identifier: MIT */
/* A C program built against the installed package: the header compiles as C and the library
 * links and loads (on 32-bit Windows through the import library, by the header's decorated
 * __stdcall names). The library loaded must be the one the header describes, and opening a
 * port that does not exist must fail cleanly with -1 and an operating-system reason. */
#include <krt.h>
#include <stdio.h>

int main(void) {
    DeviceHandle *handle = NULL;
    unsigned char password[4] = {0, 0, 0, 0};
    char reason[128];
    int result;
    const int version = KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH;
    if (KRTGetVersion() != version) {
        printf("loaded library %d, header %d\n", KRTGetVersion(), version);
        return 5;
    }
    if (KRTSetComPortName(16, "/nonexistent/krt-port") != KRT_OK) return 1;
    result = KRTOpenDeviceEx(&handle, DEVICE_COM, 16, 12, 0, 0);
    if (result != KRT_ERR_SEND || handle != NULL) return 2;
    if (KRTGetLastOsError(reason, (int)sizeof reason) == 0 || reason[0] == '\0') return 6;
    if (KRTVfyPwd(NULL, 0xFFFFFFFFu, password) != KRT_ERR_SEND) return 3;
    if (KRTCloseDeviceEx(NULL) != 1) return 4;
    printf("krt %s: installed package works (a missing port: %s)\n", KRT_VERSION_STRING, reason);
    return 0;
}
