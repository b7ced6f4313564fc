/* SPDX-License-Identifier: MIT */
/* Captures a finger image and saves it as a grey-scale BMP file.
 *
 *   capture_bmp PORT[=PATH] FILE.bmp
 *
 * The image buffer holds KRTGetIMGLen's width x height bytes (256 x 288 unless changed). */
#include "common.h"

static const uint32_t kAddress = 0xFFFFFFFFu;

int main(int argc, char **argv) {
    DeviceHandle *module;
    unsigned char *image;
    int width = 0;
    int height = 0;
    int received = 0;
    int result;
    if (argc != 3) {
        fprintf(stderr, "usage: capture_bmp PORT[=PATH] FILE.bmp\n");
        return 2;
    }
    KRTGetIMGLen(&width, &height);
    image = (unsigned char *)malloc((size_t)width * (size_t)height);
    if (image == NULL) return 1;
    module = OpenModule(argv[1]);
    if (module == NULL) {
        free(image);
        return 1;
    }
    printf("place a finger on the sensor\n");
    while ((result = KRTGetImage(module, kAddress)) == 2) {
    }
    if (Report("capture", result) == KRT_OK &&
        Report("upload", result = KRTUpImage(module, kAddress, image, &received)) == KRT_OK &&
        Report("save", result = KRTImgData2BMP(image, argv[2])) == KRT_OK)
        printf("%d x %d image (%d bytes) saved in %s\n", width, height, received, argv[2]);
    KRTCloseDeviceEx(module);
    free(image);
    return result == KRT_OK ? 0 : 1;
}
