/* SPDX-License-Identifier: MIT */
// Templates between the module's library and the host, shared by backup, restore, copy and
// sync: reading a page, writing one and reading it back, and reading a backup's template file.
#pragma once

#include <string>
#include <vector>

#include "session/manifest.h"
#include "session/session.h"

namespace krt::cli {

// Whether `page` is one of `pages`.
bool HasPage(const std::vector<int> &pages, int page);

// The library's template length (KRTGetCharLen).
int TemplateLength();

// Loads library page `page` into feature buffer `buffer` and uploads it into `data` (the
// bytes the module sent, at most the template length); false with the failure in `out`.
bool Upload(Session &s, int page, int buffer, std::vector<unsigned char> &data, Outcome &out);

// Downloads `data` into feature buffer 1, stores it in page `page`, then uploads the page
// again (through buffer 2) and compares; false with the failure in `out`, a different read
// back being a refusal.
bool Download(Session &s, int page, const std::vector<unsigned char> &data, Outcome &out);

// Reads the template file of a manifest entry from a backup directory: the file must hold
// exactly the entry's size and match its CRC-32. False with a file error in `out` otherwise.
bool ReadTemplateFile(const std::string &directory, const ManifestEntry &entry,
                      std::vector<unsigned char> &data, Outcome &out);

}  // namespace krt::cli
