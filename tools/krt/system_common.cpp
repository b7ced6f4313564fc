// SPDX-License-Identifier: MIT
// The parts of the system layer that the standard library covers on every system.
#include <filesystem>

#include "system.h"

namespace krt::cli::sys {

bool ReplaceFile(const std::string &temporary, const std::string &target) {
    std::error_code error;
    std::filesystem::rename(temporary, target, error);
    return !error;
}

}  // namespace krt::cli::sys
