/* SPDX-License-Identifier: MIT */
// Pseudo-terminals and the links that name them, shared by the module line and the control
// line of the simulator.
#pragma once

#include <string>

namespace krt::sim {

// Opens a pseudo-terminal pair in raw mode. The slave side stays open in this process, so the
// master never reads EIO while clients open and close the line. `masterFlags` are added to
// O_RDWR | O_NOCTTY | O_CLOEXEC. False (and nothing left open) on failure.
bool OpenRawPty(int masterFlags, int &master, int &slave, std::string &slavePath);

// Makes `linkPath` a symbolic link to `target`. Replaces a link left by an earlier run, but
// never anything else found at that path, and a link to a terminal in use (a running
// simulator's) only with `replaceLive`. False, with the reason in *why when given, when the
// path is not free.
bool PlaceLink(const std::string &linkPath, const std::string &target, bool replaceLive = false,
               std::string *why = nullptr);

// Removes `linkPath` if it still points at `target` (another server may have taken it).
void RemoveLink(const std::string &linkPath, const std::string &target);

}  // namespace krt::sim
