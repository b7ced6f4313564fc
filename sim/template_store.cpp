// SPDX-License-Identifier: MIT
#include "template_store.h"

#include <cstring>
#include <functional>
#include <iterator>

#include "regular_file.h"

namespace krt::sim {
namespace {

// File layout, little-endian: magic (8), version (4), template bytes (4), stored count (4),
// then per stored page its number (4) and its template.
inline constexpr char kMagic[8] = {'K', 'R', 'T', 'S', 'I', 'M', 'L', 'B'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 20;

void PutU32(std::vector<std::uint8_t> &out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetU32(const std::vector<std::uint8_t> &in, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t{in[at + static_cast<std::size_t>(i)]} << (8 * i);
    return value;
}

}  // namespace

TemplateStore::TemplateStore(int pages) : pages_(static_cast<std::size_t>(pages > 0 ? pages : 0)) {}

bool TemplateStore::Attach(const std::string &path, std::string *error) {
    auto fail = [&](const std::string &why) {
        for (auto &page : pages_) page.reset();
        path_.clear();
        if (error != nullptr) *error = path + ": " + why;
        return false;
    };
    // A library of every page of this module is the largest file that can be ours.
    const std::size_t record = 4 + static_cast<std::size_t>(kFeatureBytes);
    const std::size_t largest = kHeaderBytes + pages_.size() * record;
    // A library behind a symbolic link is read and written at the link's target; the link
    // itself is never replaced.
    std::string why;
    const std::string file = ResolveLinks(path, why);
    if (file.empty()) return fail(why + "; it is left as it is");
    std::vector<std::uint8_t> bytes;
    switch (ReadRegularFile(file, largest, bytes, why)) {
        case FileRead::Refused:
            return fail(why + "; it is left as it is");
        case FileRead::Missing:
            // Nothing stored yet; the first change creates the file. Make sure now that it can
            // be, without creating it: a file made and removed beside it says so.
            if (!CanCreateBeside(file, why)) return fail(why);
            path_ = file;
            return true;
        case FileRead::Read:
            break;
    }
    if (bytes.size() < kHeaderBytes || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return fail("not a template library file");
    if (GetU32(bytes, 8) != kVersion) return fail("unknown file version");
    if (GetU32(bytes, 12) != static_cast<std::uint32_t>(kFeatureBytes))
        return fail("templates of another size");
    const std::uint32_t stored = GetU32(bytes, 16);
    if ((bytes.size() - kHeaderBytes) / record < stored ||
        bytes.size() != kHeaderBytes + stored * record)
        return fail("truncated or overlong");
    for (std::uint32_t i = 0; i < stored; ++i) {
        const std::size_t at = kHeaderBytes + i * record;
        const std::uint32_t page = GetU32(bytes, at);
        if (page >= pages_.size())
            return fail("holds page " + std::to_string(page) + ", beyond the " +
                        std::to_string(pages()) + " pages of this module");
        pages_[page] = Features(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                bytes.begin() + static_cast<std::ptrdiff_t>(at + record));
    }
    path_ = file;
    return true;
}

int TemplateStore::Count() const {
    int count = 0;
    for (const auto &page : pages_) count += page.has_value() ? 1 : 0;
    return count;
}

bool TemplateStore::Has(int page) const {
    return At(page) != nullptr;
}

const Features *TemplateStore::At(int page) const {
    if (page < 0 || page >= pages()) return nullptr;
    const auto &slot = pages_[static_cast<std::size_t>(page)];
    return slot.has_value() ? &*slot : nullptr;
}

bool TemplateStore::Store(int page, const Features &features) {
    if (page < 0 || page >= pages()) return false;
    // Every page holds a template of the one size the file format knows.
    Features stored = features;
    stored.resize(static_cast<std::size_t>(kFeatureBytes), 0);
    return Change([&](Pages &pages) { pages[static_cast<std::size_t>(page)] = std::move(stored); });
}

bool TemplateStore::Delete(int first, int count) {
    return Change([&](Pages &pages) {
        for (int page = first; page < first + count && page < this->pages(); ++page)
            if (page >= 0) pages[static_cast<std::size_t>(page)].reset();
    });
}

bool TemplateStore::Clear() {
    return Change([](Pages &pages) {
        for (auto &page : pages) page.reset();
    });
}

bool TemplateStore::Change(const std::function<void(Pages &)> &change) {
    if (path_.empty()) {
        change(pages_);
        return true;
    }
    // The library changes only once the file holds the change, so that what the module
    // answers from and what a restart reads never differ.
    Pages changed = pages_;
    change(changed);
    if (!Save(changed)) return false;
    pages_ = std::move(changed);
    return true;
}

std::vector<std::uint8_t> TemplateStore::IndexBlock(int block) const {
    std::vector<std::uint8_t> bits(kPagesPerIndexBlock / 8, 0);
    for (int i = 0; i < kPagesPerIndexBlock; ++i) {
        if (Has(block * kPagesPerIndexBlock + i))
            bits[static_cast<std::size_t>(i / 8)] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
    return bits;
}

bool TemplateStore::Save(const Pages &pages) const {
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    std::uint32_t count = 0;
    for (const auto &page : pages) count += page.has_value() ? 1 : 0;
    PutU32(out, kVersion);
    PutU32(out, static_cast<std::uint32_t>(kFeatureBytes));
    PutU32(out, count);
    for (std::size_t page = 0; page < pages.size(); ++page) {
        if (!pages[page].has_value()) continue;
        PutU32(out, static_cast<std::uint32_t>(page));
        out.insert(out.end(), pages[page]->begin(), pages[page]->end());
    }
    // Written beside the file and renamed over it, so that a crash leaves the old library or
    // the new one, never half of one.
    return ReplaceFile(path_, out);
}

}  // namespace krt::sim
