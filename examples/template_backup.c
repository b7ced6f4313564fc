/* SPDX-License-Identifier: MIT */
/* Backs the module's template library up into files, or puts such a backup back.
 *
 *   template_backup PORT[=PATH] backup  DIR    every stored page into DIR/page-N.dat (DIR
 *                                              is created when it does not exist)
 *   template_backup PORT[=PATH] restore DIR PAGE...   DIR/page-N.dat into page N
 *
 * Pages in use are read from the index table: one bit per page, block b covering pages
 * 256 b to 256 b + 255, page 256 b + 8 i + j in bit j (1 = lowest) of byte i. The blocks are read
 * until the module refuses one, so the backup covers the whole library whatever its size.
 * Each file holds KRTGetCharLen bytes, the raw template. */
#include "common.h"

#include <errno.h>
#ifdef _WIN32
#include <direct.h>
#define MakeDirectory(path) _mkdir(path)
#else
#include <sys/stat.h>
#define MakeDirectory(path) mkdir(path, 0777)
#endif

static const uint32_t kAddress = 0xFFFFFFFFu;

static void PagePath(char *path, size_t size, const char *dir, int page) {
    snprintf(path, size, "%s/page-%d.dat", dir, page);
}

static int Backup(DeviceHandle *module, const char *dir) {
    int block;
    int saved = 0;
    if (MakeDirectory(dir) != 0 && errno != EEXIST) {
        fprintf(stderr, "cannot create the directory %s: %s\n", dir, strerror(errno));
        return 1;
    }
    for (block = 0; block < 256; ++block) {
        unsigned char table[32];
        int i;
        if (KRTReadIndexTable(module, kAddress, block, table) != KRT_OK) break; /* the end */
        for (i = 0; i < 256; ++i) {
            char path[1024];
            const int page = block * 256 + i;
            if (((table[i / 8] >> (i % 8)) & 1) == 0) continue;
            PagePath(path, sizeof path, dir, page);
            if (Report("load", KRTLoadChar(module, kAddress, 1, page)) != KRT_OK ||
                Report("upload", KRTUpChar2File(module, kAddress, 1, path)) != KRT_OK)
                return 1;
            printf("page %d -> %s\n", page, path);
            ++saved;
        }
    }
    printf("%d templates saved\n", saved);
    return 0;
}

static int Restore(DeviceHandle *module, const char *dir, int count, char **pages) {
    int i;
    for (i = 0; i < count; ++i) {
        char path[1024];
        const int page = atoi(pages[i]);
        PagePath(path, sizeof path, dir, page);
        if (Report("download", KRTDownCharFromFile(module, kAddress, 1, path)) != KRT_OK ||
            Report("store", KRTStoreChar(module, kAddress, 1, page)) != KRT_OK)
            return 1;
        printf("%s -> page %d\n", path, page);
    }
    return 0;
}

int main(int argc, char **argv) {
    DeviceHandle *module;
    int status;
    if (argc < 4 || (strcmp(argv[2], "backup") != 0 && strcmp(argv[2], "restore") != 0)) {
        fprintf(stderr,
                "usage: template_backup PORT[=PATH] backup DIR\n"
                "       template_backup PORT[=PATH] restore DIR PAGE...\n");
        return 2;
    }
    module = OpenModule(argv[1]);
    if (module == NULL) return 1;
    if (strcmp(argv[2], "backup") == 0)
        status = Backup(module, argv[3]);
    else
        status = Restore(module, argv[3], argc - 4, argv + 4);
    KRTCloseDeviceEx(module);
    return status;
}
