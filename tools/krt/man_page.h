/* SPDX-License-Identifier: MIT */
// The manual page, generated from the same help texts that --help prints.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace krt::cli {

// The roff source of krt(1).
std::string ManPage(CLI::App &app);

}  // namespace krt::cli
