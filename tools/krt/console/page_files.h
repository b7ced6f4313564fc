/* SPDX-License-Identifier: MIT */
// The console's page (page/index.html, console.css, console.js), built into the program.
#pragma once

#include <cstddef>
#include <string>

namespace krt::cli::console {

struct PageFile {
    const char *name;  // "index.html", ...
    const char *type;  // its Content-Type
    const unsigned char *data;
    std::size_t size;
};

// The file of that name; never null for the three names above.
const PageFile *FindPageFile(const std::string &name);

}  // namespace krt::cli::console
