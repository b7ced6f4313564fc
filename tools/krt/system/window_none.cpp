// SPDX-License-Identifier: MIT
// Systems without a window for krt: --show says so.
#include "system/image_file.h"

namespace krt::cli {

bool CanShow(std::string &error) {
    error = "no window system available to this build";
    return false;
}

bool ShowImage(const unsigned char *, int, int, int, std::string &error) {
    error = "no window system available to this build";
    return false;
}

}  // namespace krt::cli
