/* SPDX-License-Identifier: MIT */
/*
 * A drop-in consumer of krt.dll: what an existing application does. It knows the library only
 * by its file name and its export names, and declares the functions it calls itself, as
 * __stdcall function-pointer types; it neither includes the library's header nor links with it.
 *
 *   krt_consumer COMPORT
 *
 * Loads krt.dll, checks that every export the library declares resolves by its undecorated
 * name, then opens the module on COM port COMPORT, verifies its password, captures an image
 * and closes it. Exit status 0 when every step gave what it should.
 */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include "krt_export_names.h"

typedef int(WINAPI *OpenDeviceExFn)(void **handle, int deviceType, int comPort, int baudMultiplier,
                                    int packetSizeCode, int deviceIndex);
typedef int(WINAPI *CloseDeviceExFn)(void *handle);
typedef int(WINAPI *VfyPwdFn)(void *handle, unsigned int address, unsigned char *password);
typedef int(WINAPI *GetImageFn)(void *handle, unsigned int address);

enum { DEVICE_COM = 1 };
static const unsigned int kAddress = 0xFFFFFFFFu;

static int failures = 0;

static void Check(const char *what, int result, int expected) {
    printf("%-44s -> %d%s\n", what, result, result == expected ? "" : "   FAILED");
    if (result != expected) ++failures;
}

int main(int argc, char **argv) {
    static const char *const names[] = {KRT_EXPORT_NAMES};
    HMODULE dll;
    size_t i;
    int port;
    OpenDeviceExFn openDevice;
    CloseDeviceExFn closeDevice;
    VfyPwdFn vfyPwd;
    GetImageFn getImage;
    void *handle = NULL;
    unsigned char password[4] = {0, 0, 0, 0};

    if (argc != 2 || (port = atoi(argv[1])) < 1) {
        fprintf(stderr, "usage: krt_consumer COMPORT\n");
        return 2;
    }
    dll = LoadLibraryA("krt.dll");
    if (dll == NULL) {
        printf("LoadLibraryA(\"krt.dll\") failed: error %lu\n", GetLastError());
        return 1;
    }
    for (i = 0; i < sizeof names / sizeof names[0]; ++i) {
        if (GetProcAddress(dll, names[i]) == NULL) {
            printf("GetProcAddress(%s) failed\n", names[i]);
            ++failures;
        }
    }
    printf("%u of %u exports resolved by name\n",
           (unsigned)(sizeof names / sizeof names[0]) - (unsigned)failures,
           (unsigned)(sizeof names / sizeof names[0]));
    if (failures != 0) return 1;

    openDevice = (OpenDeviceExFn)(void (*)(void))GetProcAddress(dll, "KRTOpenDeviceEx");
    closeDevice = (CloseDeviceExFn)(void (*)(void))GetProcAddress(dll, "KRTCloseDeviceEx");
    vfyPwd = (VfyPwdFn)(void (*)(void))GetProcAddress(dll, "KRTVfyPwd");
    getImage = (GetImageFn)(void (*)(void))GetProcAddress(dll, "KRTGetImage");

    Check("KRTOpenDeviceEx(COM, 115200 baud, 128 B)",
          openDevice(&handle, DEVICE_COM, port, 12, 2, 0), 0);
    if (handle == NULL) {
        printf("no handle\n");
        return 1;
    }
    Check("KRTVfyPwd(00 00 00 00)", vfyPwd(handle, kAddress, password), 0);
    Check("KRTGetImage", getImage(handle, kAddress), 0);
    Check("KRTCloseDeviceEx", closeDevice(handle), 0);
    Check("KRTCloseDeviceEx(NULL)", closeDevice(NULL), 1);
    if (!FreeLibrary(dll)) {
        printf("FreeLibrary failed\n");
        ++failures;
    }
    printf("%s\n", failures == 0 ? "consumer: all steps passed" : "consumer: FAILED");
    return failures == 0 ? 0 : 1;
}
