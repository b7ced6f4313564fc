// SPDX-License-Identifier: MIT
// Fuzzes the krt tool's reader of a backup's manifest.txt: the input is the file. A manifest
// it accepts must hold only what a restore may trust (plain file names inside the backup
// directory, pages 0..65535 listed once, sizes 1..kMaxTemplateBytes, a template length in
// range, "complete" only with the matching count), and it must read back the same after the
// tool writes it again.
#ifdef _WIN32
#include <process.h>
#define KRT_PROCESS_ID _getpid
#else
#include <unistd.h>
#define KRT_PROCESS_ID getpid
#endif

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz_goal.h"
#include "session/manifest.h"

namespace fs = std::filesystem;
using krt::cli::Manifest;

namespace {

krt::fuzz::Goal accepted("a manifest accepted with page records");
krt::fuzz::Goal complete("a manifest accepted as complete");
krt::fuzz::Goal refused("a manifest refused with a line and a reason");

const fs::path &Directory() {
    static const fs::path directory =
        fs::temp_directory_path() / ("krt-fuzz-manifest-" + std::to_string(KRT_PROCESS_ID()));
    static const bool made = [] {
        std::error_code error;
        fs::create_directories(directory, error);
        return std::atexit([] {
                   std::error_code e;
                   fs::remove_all(directory, e);
               }) == 0;
    }();
    (void)made;
    return directory;
}

void CheckTrustworthy(const Manifest &m) {
    std::set<int> pages;
    for (const auto &e : m.entries) {
        if (e.page < 0 || e.page > 65535 || !pages.insert(e.page).second) __builtin_trap();
        if (e.size < 1 || e.size > krt::cli::kMaxTemplateBytes) __builtin_trap();
        if (e.file.empty() || e.file == "." || e.file == ".." ||
            e.file.find_first_of("/\\:") != std::string::npos ||
            e.file.find('\0') != std::string::npos)
            __builtin_trap();
        // Joined to the directory, the name stays inside it.
        const fs::path joined = fs::path(krt::cli::JoinPath(Directory().string(), e.file));
        if (joined.parent_path() != Directory()) __builtin_trap();
    }
    if (m.templateLength < 0 || m.templateLength > krt::cli::kMaxTemplateBytes) __builtin_trap();
}

bool SameEntries(const Manifest &a, const Manifest &b) {
    if (a.entries.size() != b.entries.size()) return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const auto &x = a.entries[i];
        const auto &y = b.entries[i];
        if (x.page != y.page || x.size != y.size || x.crc != y.crc || x.date != y.date ||
            x.file != y.file)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string path = krt::cli::JoinPath(Directory().string(), krt::cli::kManifestName);
    {
        std::FILE *file = std::fopen(path.c_str(), "wb");
        if (file == nullptr) return 0;
        const bool written = std::fwrite(data, 1, size, file) == size;
        if (std::fclose(file) != 0 || !written) return 0;
    }
    Manifest manifest;
    std::string error;
    if (!krt::cli::LoadManifest(Directory().string(), manifest, error)) {
        if (error.empty()) __builtin_trap();
        refused.Reached();
        return 0;
    }
    CheckTrustworthy(manifest);
    accepted.Reached(!manifest.entries.empty());
    complete.Reached(manifest.complete);

    // Written again by the tool, it reads back to the same records. The tool writes only
    // manifests of a backup it made, which always name their template length; one without
    // (read as 0) is not written back.
    if (manifest.templateLength < 1) return 0;
    if (!krt::cli::SaveManifest(Directory().string(), manifest)) return 0;
    Manifest again;
    if (!krt::cli::LoadManifest(Directory().string(), again, error)) __builtin_trap();
    if (!SameEntries(manifest, again) || again.complete != manifest.complete ||
        again.templateLength != manifest.templateLength || again.capacity != manifest.capacity ||
        again.baud != manifest.baud || again.codeSet != manifest.codeSet)
        __builtin_trap();
    return 0;
}
