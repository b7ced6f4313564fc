/* SPDX-License-Identifier: MIT */
/* What the examples share: how a module is named on the command line.
 *
 *   PORT        a COM port number, 1..16 (COM3: 3)
 *   PORT=PATH   the same port, mapped to a device path first (Linux: /dev/ttyUSB0, or the
 *               link krt-sim makes; Windows: any name CreateFileA takes)
 */
#ifndef KRT_EXAMPLES_COMMON_H
#define KRT_EXAMPLES_COMMON_H

#include <krt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Opens the module named by `arg` at 115200 baud with 128-byte data packets. Prints why when
 * it cannot and returns NULL. */
static DeviceHandle *OpenModule(const char *arg) {
    DeviceHandle *module = NULL;
    const char *path = strchr(arg, '=');
    char reason[128];
    int port = atoi(arg);
    int result;
    if (port < 1 || port > 16) {
        fprintf(stderr, "not a COM port number 1..16: %s\n", arg);
        return NULL;
    }
    if (path != NULL && KRTSetComPortName(port, path + 1) != KRT_OK) {
        fprintf(stderr, "cannot map COM%d to %s\n", port, path + 1);
        return NULL;
    }
    result = KRTOpenDeviceEx(&module, DEVICE_COM, port, 12, 2, 0);
    if (result != KRT_OK) {
        char text[80];
        KRTErr2Str(result, text);
        fprintf(stderr, "open failed: %d (%s)", result, text);
        if (result == KRT_ERR_SEND && KRTGetLastOsError(reason, (int)sizeof reason) != 0)
            fprintf(stderr, ": %s", reason);
        fprintf(stderr, "\n");
        KRTCloseDeviceEx(module); /* a failed open may leave a handle */
        return NULL;
    }
    return module;
}

/* Prints a failed step with the text of its result; returns the result. */
static int Report(const char *step, int result) {
    if (result != KRT_OK) {
        char text[80];
        KRTErr2Str(result, text);
        fprintf(stderr, "%s: %d (%s)\n", step, result, text);
    }
    return result;
}

#endif
