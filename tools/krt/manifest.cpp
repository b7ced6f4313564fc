// SPDX-License-Identifier: MIT
#include "manifest.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace krt::cli {

// Works bit by bit without a table, using the reflected CRC-32 polynomial. Starting from all ones
// and inverting at the end means that zero bytes of input give 0.
std::uint32_t Crc32(const unsigned char *data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is mixed in only for a set bit, without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Page 7 gives page-00007.tpl. Five digits hold the highest page ParseManifest accepts, 65535, so
// the names sort in page order.
std::string PageFileName(int page) {
    char name[32];
    std::snprintf(name, sizeof name, "page-%05d.tpl", page);
    return name;
}

// An absolute name would replace the directory instead of extending it; for names read from a
// manifest, PlainName rules that out.
std::string JoinPath(const std::string &directory, const std::string &name) {
    return (std::filesystem::path(directory) / name).string();
}

std::string ManifestText(const Manifest &m) {
    std::ostringstream out;
    out << "krt-backup 1\n"
        << "created " << m.created << "\n"
        << "port " << m.port << "\n"
        << "baud " << m.baud << "\n"
        << "code-set " << m.codeSet << "\n"
        << "template-length " << m.templateLength << "\n"
        << "capacity " << m.capacity << "\n";
    for (const auto &e : m.entries) {
        char crc[16];
        // Padded to eight digits, since ParseManifest refuses any other length: 0x1A is written as
        // 0000001A.
        std::snprintf(crc, sizeof crc, "%08X", static_cast<unsigned>(e.crc));
        out << "page " << e.page << " " << e.size << " " << crc << " " << e.date << " " << e.file
            << "\n";
    }
    if (m.complete) out << "complete " << m.entries.size() << "\n";
    return out.str();
}

bool SaveManifest(const std::string &directory, const Manifest &m) {
    const std::string path = JoinPath(directory, kManifestName);
    const std::string temporary = path + ".tmp";
    const std::string text = ManifestText(m);
    bool written = false;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing before the test brings a failed write, such as on a full disk, into the
        // stream's state. The enclosing block then closes the file before it is renamed.
        out.flush();
        written = static_cast<bool>(out);
    }
    std::error_code error;
    if (written) std::filesystem::rename(temporary, path, error);
    if (!written || error) {
        std::filesystem::remove(temporary, error);
        return false;
    }
    return true;
}

namespace {

bool PlainName(const std::string &name) {
    // A NUL would end the name the system is given before the name the manifest holds.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

}  // namespace

bool LoadManifest(const std::string &directory, Manifest &m, std::string &error) {
    m = Manifest{};
    std::ifstream file(JoinPath(directory, kManifestName), std::ios::binary);
    if (!file) {
        error = std::string(kManifestName) + ": cannot be opened";
        return false;
    }
    std::ostringstream text;
    // An empty file leaves the text empty, which ParseManifest then reports.
    text << file.rdbuf();
    return ParseManifest(text.str(), m, error);
}

// Records after the first line may come in any order. On failure the manifest may be partly
// filled, so use it only when this returns true.
bool ParseManifest(const std::string &text, Manifest &m, std::string &error) {
    m = Manifest{};
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::set<int> pages;
    bool header = false;
    // -1 matches no number of entries, so a manifest without a "complete" record stays incomplete.
    long long completeCount = -1;
    while (std::getline(in, line)) {
        // Blank lines count too, so the header must be on the very first line.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::istringstream words(line);
        std::string key;
        words >> key;
        const auto bad = [&](const char *why) {
            error = std::string(kManifestName) + " line " + std::to_string(number) + ": " + why;
            return false;
        };
        if (number == 1) {
            std::string version;
            words >> version;
            if (key != "krt-backup" || version != "1") return bad("not a krt backup manifest");
            header = true;
        } else if (key == "created") {
            words >> m.created;
        } else if (key == "port") {
            // Takes the rest of the line, so a port name may contain spaces.
            std::getline(words >> std::ws, m.port);
        } else if (key == "baud") {
            words >> m.baud;
        } else if (key == "code-set") {
            words >> m.codeSet;
        } else if (key == "template-length") {
            if (!(words >> m.templateLength) || m.templateLength < 1 ||
                m.templateLength > kMaxTemplateBytes)
                return bad("bad template length");
        } else if (key == "capacity") {
            words >> m.capacity;
        } else if (key == "page") {
            ManifestEntry e;
            std::string crc;
            if (!(words >> e.page >> e.size >> crc >> e.date >> e.file)) return bad("short record");
            if (e.page < 0 || e.page > 65535) return bad("page out of range");
            if (e.size < 1 || e.size > kMaxTemplateBytes) return bad("bad size");
            if (!PlainName(e.file)) return bad("file name outside the directory");
            if (crc.size() != 8 ||
                crc.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return bad("bad checksum");
            // The checks above leave exactly eight hex digits, so stoul cannot throw and the value
            // fits 32 bits.
            e.crc = static_cast<std::uint32_t>(std::stoul(crc, nullptr, 16));
            if (!pages.insert(e.page).second) return bad("page listed twice");
            m.entries.push_back(e);
        } else if (key == "complete") {
            words >> completeCount;
        } else {
            return bad("unknown record");
        }
    }
    if (!header) {
        error = std::string(kManifestName) + ": empty";
        return false;
    }
    // A template longer than the backup's template length cannot have come from its module.
    for (const auto &e : m.entries)
        if (m.templateLength > 0 && e.size > m.templateLength) {
            // Tested only after the loop because "template-length" may follow the pages; a length
            // of 0 means none was given and skips the test.
            error = std::string(kManifestName) + ": page " + std::to_string(e.page) +
                    " is longer than the template length";
            return false;
        }
    // "complete N" counts the pages; a manifest cut short before it is not complete.
    m.complete = completeCount == static_cast<long long>(m.entries.size());
    return true;
}

}  // namespace krt::cli
