/* SPDX-License-Identifier: MIT */
// The manifest of a backup directory: what module the templates came from and, per page, the
// file that holds its template with the file's size and checksum. A plain text file, one
// record a line, rewritten (in one step) after every page so that an interrupted backup still
// lists exactly the files it finished:
//
//   krt-backup 1
//   created 2026-12-24T14:00:00Z
//   port /dev/ttyUSB0
//   baud 6
//   code-set base
//   template-length 512
//   capacity 1000
//   page 7 512 1A2B3C4D 2026-12-24T14:00:01Z page-00007.tpl
//
// A page's size is the bytes its file holds: what the module sent, which may be fewer than
// the template length (never more). Restore writes back exactly those bytes. "capacity" is
// the library's size in pages.
//   complete 1                       (only when every page was written)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krt::cli {

inline constexpr const char *kManifestName = "manifest.txt";
// Larger than any template; a manifest that claims more is not believed.
inline constexpr int kMaxTemplateBytes = 65536;

struct ManifestEntry {
    int page = 0;
    int size = 0;
    std::uint32_t crc = 0;
    std::string date;
    std::string file;  // a plain name inside the backup directory
};

struct Manifest {
    std::string created;
    std::string port;
    int baud = 0;
    std::string codeSet;
    int templateLength = 0;
    int capacity = 0;
    std::vector<ManifestEntry> entries;
    bool complete = false;
};

std::uint32_t Crc32(const unsigned char *data, std::size_t size);
std::string PageFileName(int page);

// The text of the manifest file.
std::string ManifestText(const Manifest &manifest);
// Writes the manifest to DIR/manifest.txt through a temporary file renamed over it; false
// (with no temporary left) when it cannot. For programs without krt's system layer: krt
// itself writes ManifestText with sys::WriteFileAtomically, which also flushes it to disk and
// never opens an existing file at the temporary's name.
bool SaveManifest(const std::string &directory, const Manifest &manifest);
// Reads it; false with the line and reason in `error`. File names that would leave the
// directory, sizes beyond kMaxTemplateBytes and repeated pages are refused.
bool LoadManifest(const std::string &directory, Manifest &manifest, std::string &error);
// The same for the text of a manifest (a backup archive's member).
bool ParseManifest(const std::string &text, Manifest &manifest, std::string &error);

std::string JoinPath(const std::string &directory, const std::string &name);

}  // namespace krt::cli
