/* SPDX-License-Identifier: MIT */
// Whole-buffer file writes and reads: raw bytes, binary mode, no state.
//
// Edge-case choices: a negative `length`, or a null `data` with a positive `length`, returns
// -8 (KRT_ERR_FILE_SIZE) without touching any file; a null path returns -6 (write) or -7
// (read). A write counts as complete only when the close succeeded too, so that bytes lost
// in the stdio buffer (a full disk) give -8.
#pragma once

#include <cstdint>

namespace krt::host {

// 0, -6 (cannot create), -8 (fewer than `length` bytes written, or refused as above).
int WriteFile(const std::uint8_t *data, int length, const char *path);
// 0, -7 (cannot open), -8 (fewer than `length` bytes read, or refused as above). After a
// short read `data` holds the bytes that were read.
int ReadFile(std::uint8_t *data, int length, const char *path);

}  // namespace krt::host
