/* SPDX-License-Identifier: MIT */
// Helpers of the host tests: a scratch directory and whole-file reads and writes, with the
// standard library only (the tests also run under wine).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "settings/process_values.h"

namespace krt::host::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = base / ("krt-host-" + std::to_string(random()) + "-" + std::to_string(attempt));
            if (std::filesystem::create_directory(path_)) return;
        }
        ADD_FAILURE() << "cannot create a scratch directory under " << base.string();
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    // The path of `name` in the directory, as the 8-bit string the library takes.
    std::string File(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline bool Exists(const std::string &path) {
    return std::filesystem::exists(path);
}

inline std::uint32_t Le32(const Bytes &b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
           (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}
inline std::uint16_t Le16(const Bytes &b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void PutLe32(Bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void PutLe16(Bytes &b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// A device whose writes fail with "no space left" although it opens for writing, when the
// system has one (Linux /dev/full; under wine it may be reachable too). Empty when writes
// to it do not fail, so that a test can skip.
inline std::string FullDevice() {
    const char *const path = "/dev/full";
    std::FILE *f = std::fopen(path, "wb");
    if (f == nullptr) return {};
    const bool fails = std::fputc('x', f) == EOF || std::fflush(f) != 0;
    std::fclose(f);
    return fails ? path : std::string{};
}

// Restores the process-wide values (the image geometry) around a test.
class ProcessValuesTest : public ::testing::Test {
protected:
    void SetUp() override { ResetProcessValues(); }
    void TearDown() override { ResetProcessValues(); }
};

}  // namespace krt::host::test
