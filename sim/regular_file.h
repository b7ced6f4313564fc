/* SPDX-License-Identifier: MIT */
// Reading a file that must be a regular file of bounded size: the simulator's template
// library. Anything else found at the path (a directory, a device, a FIFO) is refused without
// being read, and without blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace krt::sim {

enum class FileRead {
    Read,     // `bytes` holds the whole file
    Missing,  // nothing at the path
    Refused,  // something is there that cannot be read as a file: see `why`
};

// Reads the regular file at `path` into `bytes` when it holds at most `maxBytes`. On POSIX
// systems the file is opened without blocking and checked on the open descriptor, so nothing
// can be swapped in between the check and the read; elsewhere the path is checked first.
FileRead ReadRegularFile(const std::string &path, std::size_t maxBytes,
                         std::vector<std::uint8_t> &bytes, std::string &why);

}  // namespace krt::sim
