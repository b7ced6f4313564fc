/* SPDX-License-Identifier: MIT */
/* A C program built as Microsoft's tools build one, clang-cl and lld-link, against the
 * installed package through find_package(krt): the import library it links must be krt.lib,
 * the one in that linker's format. This machine has no Windows SDK and no Microsoft C
 * runtime, so the program uses neither: its entry point calls the library and returns the
 * outcome, which the system makes the exit status (0 when everything held). */
#include <krt.h>

unsigned long __stdcall KrtConsumerEntry(void *environment) {
    const int version = KRT_VERSION_MAJOR * 10000 + KRT_VERSION_MINOR * 100 + KRT_VERSION_PATCH;
    DeviceHandle *handle = 0;
    char text[KRT_ERROR_TEXT_SIZE];
    (void)environment;
    if (KRTGetVersion() != version) return 2;
    text[0] = '\0';
    KRTErr2Str(KRT_ERR_RECEIVE, text);
    if (text[0] == '\0') return 3;
    /* Port 17 is refused before anything is opened. */
    if (KRTOpenDeviceEx(&handle, DEVICE_COM, 17, 12, 0, 0) != KRT_ERR_SEND || handle != 0) return 4;
    if (KRTCloseDeviceEx(0) != 1) return 5;
    return 0;
}
