/* SPDX-License-Identifier: MIT */
// The simulated module's template library: numbered pages that each hold one template or
// nothing, and the index table (one bit per page) that lists them. It can be kept in a file,
// rewritten after every change, so that an enrolment survives a restart of the simulator.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fingers.h"

namespace krt::sim {

// Pages one index-table block covers: 32 bytes of 8 bits.
inline constexpr int kPagesPerIndexBlock = 256;

class TemplateStore {
public:
    explicit TemplateStore(int pages);

    // Keeps the library in `path` from now on. A file that exists is read first; a file that
    // does not exist is created at the first change (nothing is created before). A symbolic
    // link stays: the library lives at its target. False (with the path and the reason in
    // *error, the library left empty and no file kept) when the path holds anything but a
    // regular file of at most one full library, or a file that cannot be read or does not
    // fit, or when no file can be created beside it. Such a file is never written, truncated
    // or removed.
    bool Attach(const std::string &path, std::string *error);

    int pages() const { return static_cast<int>(pages_.size()); }
    int Count() const;
    bool Has(int page) const;
    // The template of a stored page, or null.
    const Features *At(int page) const;

    // False when the file could not be written: the library is then left as it was, and no
    // temporary file stays behind.
    bool Store(int page, const Features &features);
    bool Delete(int first, int count);
    bool Clear();

    // The 32 bytes of index block `block`: page block * 256 + 8 * i + b is bit b (least
    // significant first) of byte i.
    std::vector<std::uint8_t> IndexBlock(int block) const;

private:
    using Pages = std::vector<std::optional<Features>>;

    // Applies `change` to a copy, writes the copy and only then keeps it.
    bool Change(const std::function<void(Pages &)> &change);
    bool Save(const Pages &pages) const;

    Pages pages_;
    std::string path_;
};

}  // namespace krt::sim
