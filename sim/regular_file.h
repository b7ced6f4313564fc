/* SPDX-License-Identifier: MIT */
// The files of the simulator's template library. Reading: a regular file of bounded size;
// anything else found at the path (a directory, a device, a FIFO) is refused without being
// read, and without blocking. Writing: a new temporary beside the file, never a name that
// exists and never through a link, written, flushed, and renamed over the file, so that the
// file holds the old library or the new one and nothing else is touched.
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

// Where a library named `path` lives: `path` itself, or, when it is a symbolic link (to a
// file that may not exist yet), the end of its chain of links, so that writes go through the
// user's link to its target and the link stays. "" with the reason in `why` for a chain that
// does not end (a loop).
std::string ResolveLinks(const std::string &path, std::string &why);

// Whether a file can be created in the directory of `path`: a temporary is created there and
// removed again. `path` itself is neither created, opened nor removed.
bool CanCreateBeside(const std::string &path, std::string &why);

// Replaces the regular file at `path` (or creates it) with `bytes` by way of a new temporary
// in the same directory, keeping the old file's permissions. False when anything fails: the
// file is then as it was and no temporary stays.
bool ReplaceFile(const std::string &path, const std::vector<std::uint8_t> &bytes);

}  // namespace krt::sim
