/* SPDX-License-Identifier: MIT */
#include <krt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* first_capture [PORT[=PATH]]: a capture from the module on COM3, or on the port given.
 * Windows opens COMn itself; on Linux COMn is /dev/ttyS(n-1) unless PATH maps it elsewhere,
 * as in "first_capture 3=/dev/ttyUSB0". */
int main(int argc, char **argv) {
    DeviceHandle *module = NULL;
    const char *port = argc > 1 ? argv[1] : "3";
    const char *path = strchr(port, '=');
    if (path != NULL) KRTSetComPortName(atoi(port), path + 1);
    /* 12 x 9600 = 115200 baud, 128-byte data packets (code 2). */
    int result = KRTOpenDeviceEx(&module, DEVICE_COM, atoi(port), 12, 2, 0);
    if (result != KRT_OK) {
        printf("open failed: %d\n", result);
        KRTCloseDeviceEx(module); /* a failed open may leave a handle to close */
        return 1;
    }
    result = KRTGetImage(module, 0xFFFFFFFF); /* waits up to 160 s for a finger */
    if (result == 2)
        printf("no finger on the sensor\n");
    else
        printf("capture: %d\n", result);
    KRTCloseDeviceEx(module);
    return result == KRT_OK ? 0 : 1;
}
