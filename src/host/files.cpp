// SPDX-License-Identifier: MIT
#include "host/files.h"

#include <cstddef>

#include "host/stdio_file.h"
#include "krt.h"

namespace krt::host {

// Moves a whole buffer to or from a file, checking arguments before the open because "wb" empties
// an existing file.
int WriteFile(const std::uint8_t *data, int length, const char *path) {
    if (path == nullptr) return KRT_ERR_FILE_CREATE;
    if (length < 0 || (data == nullptr && length > 0)) return KRT_ERR_FILE_SIZE;
    StdioFile file(path, "wb");
    if (!file.IsOpen()) return KRT_ERR_FILE_CREATE;
    const std::size_t n = static_cast<std::size_t>(length);
    const bool written = n == 0 || std::fwrite(data, 1, n, file.get()) == n;
    // Closed explicitly because the destructor would discard the result of the final flush.
    const bool closed = file.Close();
    return written && closed ? KRT_OK : KRT_ERR_FILE_SIZE;
}

int ReadFile(std::uint8_t *data, int length, const char *path) {
    if (path == nullptr) return KRT_ERR_FILE_OPEN;
    if (length < 0 || (data == nullptr && length > 0)) return KRT_ERR_FILE_SIZE;
    StdioFile file(path, "rb");
    if (!file.IsOpen()) return KRT_ERR_FILE_OPEN;
    const std::size_t n = static_cast<std::size_t>(length);
    // Extra file bytes are ignored: with length 4, a 10-byte file gives KRT_OK and a 3-byte one
    // KRT_ERR_FILE_SIZE.
    const bool read = n == 0 || std::fread(data, 1, n, file.get()) == n;
    return read ? KRT_OK : KRT_ERR_FILE_SIZE;
}

}  // namespace krt::host
