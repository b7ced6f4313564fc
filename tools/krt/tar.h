/* SPDX-License-Identifier: MIT */
// A tar archive of plain files in memory (POSIX ustar), for moving a backup directory through
// one download or upload. Only what a backup needs: regular files with short plain names.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace krt::cli {

struct TarMember {
    std::string name;  // a plain file name: no directories, at most 100 bytes
    std::vector<unsigned char> data;
};

// The archive of `members`, in their order, closed by the two zero blocks.
std::vector<unsigned char> WriteTar(const std::vector<TarMember> &members);

// Reads an archive. Only regular files with plain names are accepted; a member whose name
// has a directory part ("/" or a backslash), a drive (":"), "..", a NUL or a name repeated, a header
// whose checksum is wrong, a size beyond the archive, or more than `maxMembers` members is
// refused: false with the reason in `error`.
bool ReadTar(const unsigned char *bytes, std::size_t size, std::size_t maxMembers,
             std::vector<TarMember> &members, std::string &error);

}  // namespace krt::cli
