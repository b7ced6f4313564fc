/* SPDX-License-Identifier: MIT */
// The manual page of krt-sim, made from the same usage and help texts that --help prints.
#pragma once

#include <string>

namespace krt::sim {

// The roff source of krt-sim(1). `usage` is the usage line(s) (starting "usage: krt-sim"),
// `help` the text after them: a description, a blank line, then the options and notes.
std::string ManPage(const std::string &usage, const std::string &help, const std::string &version);

}  // namespace krt::sim
