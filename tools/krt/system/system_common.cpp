// SPDX-License-Identifier: MIT
// The parts of the system layer that the standard library covers on every system.
#include <filesystem>
#include <fstream>

#include "system/system.h"

namespace krt::cli::sys {

void RemoveTree(const std::string &path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
}

bool ReadWholeFile(const std::string &path, std::vector<unsigned char> &data, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

}  // namespace krt::cli::sys
