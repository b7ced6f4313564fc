/* SPDX-License-Identifier: MIT */
/* Enrols a finger into a page of the module's library and identifies it again.
 *
 *   enrol_identify PORT[=PATH] [PAGE]
 *
 * Asks for the finger twice, combines the two captures into a template, stores it in PAGE
 * (default 0), then captures once more and searches the whole library for it. */
#include "common.h"

static const uint32_t kAddress = 0xFFFFFFFFu; /* the address modules come with */

/* Waits for a finger and turns the image into features in feature buffer `buffer`. */
static int Capture(DeviceHandle *module, int buffer) {
    int result;
    printf("place a finger on the sensor\n");
    /* KRTGetImage answers 2 at once while no finger is there: ask again until one is. */
    while ((result = KRTGetImage(module, kAddress)) == 2) {
    }
    if (Report("capture", result) != KRT_OK) return result;
    return Report("features", KRTGenChar(module, kAddress, buffer));
}

int main(int argc, char **argv) {
    DeviceHandle *module;
    int page = argc > 2 ? atoi(argv[2]) : 0;
    int count = 0;
    int found = -1;
    int score = 0;
    int result;
    if (argc < 2) {
        fprintf(stderr, "usage: enrol_identify PORT[=PATH] [PAGE]\n");
        return 2;
    }
    module = OpenModule(argv[1]);
    if (module == NULL) return 1;

    if ((result = Capture(module, 1)) != KRT_OK || (result = Capture(module, 2)) != KRT_OK ||
        (result = Report("combine", KRTRegModule(module, kAddress))) != KRT_OK ||
        (result = Report("store", KRTStoreChar(module, kAddress, 1, page))) != KRT_OK)
        goto done;
    printf("enrolled into page %d\n", page);

    if ((result = Report("count", KRTTemplateNum(module, kAddress, &count))) != KRT_OK) goto done;
    if ((result = Capture(module, 1)) != KRT_OK) goto done;
    result = KRTSearch(module, kAddress, 1, 0, count > 0 ? 65535 : 0, &found, &score);
    if (result == 9)
        printf("not found among %d templates\n", count);
    else if (Report("search", result) == KRT_OK)
        printf("identified: page %d, score %d\n", found, score);

done:
    KRTCloseDeviceEx(module);
    return result == KRT_OK ? 0 : 1;
}
