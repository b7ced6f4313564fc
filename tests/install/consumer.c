/* A C program built against the installed package: the header compiles as C and the library
 * links and loads. Opening a port that does not exist must fail cleanly with -1. */
#include <krt.h>
#include <stdio.h>

int main(void) {
    DeviceHandle *handle = NULL;
    unsigned char password[4] = {0, 0, 0, 0};
    int result;
    if (KRTSetComPortName(16, "/nonexistent/krt-port") != KRT_OK) return 1;
    result = KRTOpenDeviceEx(&handle, DEVICE_COM, 16, 12, 0, 0);
    if (result != KRT_ERR_SEND || handle != NULL) return 2;
    if (KRTVfyPwd(NULL, 0xFFFFFFFFu, password) != KRT_ERR_SEND) return 3;
    if (KRTCloseDeviceEx(NULL) != 1) return 4;
    printf("krt %s: installed package works\n", KRT_VERSION_STRING);
    return 0;
}
