/* SPDX-License-Identifier: MIT */
/* A small program that reads the module's information page again and again, for a test that
 * kills it in the middle of an upload: uploader PORT-PATH BAUD-MULTIPLIER. Prints "uploading"
 * before each read; ends only when killed or when a call fails. */
#include <krt.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    DeviceHandle *module = NULL;
    unsigned char page[512];
    if (argc != 3 || KRTSetComPortName(9, argv[1]) != 0) return 2;
    int result = KRTOpenDeviceEx(&module, DEVICE_COM, 9, atoi(argv[2]), 2, 0);
    if (result != KRT_OK) {
        printf("open failed: %d\n", result);
        KRTCloseDeviceEx(module);
        return 1;
    }
    for (;;) {
        printf("uploading\n");
        fflush(stdout);
        result = KRTReadInfPage(module, 0xFFFFFFFF, page);
        if (result != KRT_OK) {
            printf("upload failed: %d\n", result);
            KRTCloseDeviceEx(module);
            return 1;
        }
    }
}
