// SPDX-License-Identifier: MIT
#include "tar.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace krt::cli {
namespace {

// Packs named byte blocks into a ustar archive in memory and unpacks them again. The writer lays
// down a 512-byte header, the data and zeros up to the next block for each member. The reader
// walks the same layout with a single offset, checks a header before it copies the data, and stops
// at the first zero block. Both sides use the same Checksum, and ParseOctal reads back what Octal
// writes.
inline constexpr std::size_t kBlock = 512;
inline constexpr std::size_t kNameField = 100;

// For width 8 and value 0644 the field becomes "0000644" and a NUL. The value must fit in width -
// 1 digits, since only that many are copied; a 12-byte size field holds less than 8 GiB.
void Octal(unsigned char *field, std::size_t width, unsigned long long value) {
    // width - 1 digits and a NUL, as every ustar reader takes them.
    char digits[32];
    std::snprintf(digits, sizeof digits, "%0*llo", static_cast<int>(width - 1), value);
    std::memcpy(field, digits, width - 1);
    field[width - 1] = 0;
}

// The checksum's own eight bytes count as blanks, so the sum is the same before the field is
// filled in and after. At most 512 * 255 = 130560, it fits in six octal digits.
unsigned Checksum(const unsigned char *header) {
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i)
        sum += (i >= 148 && i < 156) ? static_cast<unsigned>(' ') : header[i];
    return sum;
}

// Octal digits of a header field, leading blanks and trailing NULs or blanks allowed.
bool ParseOctal(const unsigned char *field, std::size_t width, unsigned long long &value) {
    std::size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    value = 0;
    std::size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        // Multiplying by 8 shifts out the top three bits, so a value that uses them is refused
        // first.
        if (value > (~0ULL >> 3)) return false;
        value = value * 8 + static_cast<unsigned>(field[i] - '0');
    }
    for (; i < width; ++i)
        if (field[i] != 0 && field[i] != ' ') return false;
    // A field without a digit is an error, not a zero.
    return digits > 0;
}

// A name that stays inside the folder it is unpacked in on every system: no separator of any
// (a backslash is one on Windows), no drive (":" as in "Z:name"), not "." or "..".
bool PlainName(const std::string &name) {
    return !name.empty() && name.size() <= kNameField && name != "." && name != ".." &&
           name.find_first_of("/\\:") == std::string::npos;
}

}  // namespace

std::vector<unsigned char> WriteTar(const std::vector<TarMember> &members) {
    std::vector<unsigned char> out;
    for (const TarMember &m : members) {
        unsigned char header[kBlock] = {};
        // A name of exactly 100 bytes fills the field without a NUL, which is why ReadTar measures
        // it with strnlen.
        std::memcpy(header, m.name.data(), std::min(m.name.size(), kNameField));
        Octal(header + 100, 8, 0644);  // mode
        Octal(header + 108, 8, 0);     // uid
        Octal(header + 116, 8, 0);     // gid
        Octal(header + 124, 12, m.data.size());
        Octal(header + 136, 12, 0);  // mtime: the manifest carries the dates
        header[156] = '0';           // a regular file
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        // Comes after the other fields because it sums them. Six digits and a NUL take bytes 148
        // to 154, and a blank fills the eighth.
        Octal(header + 148, 7, Checksum(header));
        header[155] = ' ';
        out.insert(out.end(), header, header + kBlock);
        out.insert(out.end(), m.data.begin(), m.data.end());
        // For 700 bytes, 700 % 512 is 188 and 324 zeros follow. The outer remainder turns 512 into
        // 0 when the data ends on a block.
        out.resize(out.size() + (kBlock - m.data.size() % kBlock) % kBlock, 0);
    }
    out.resize(out.size() + 2 * kBlock, 0);
    return out;
}

bool ReadTar(const unsigned char *bytes, std::size_t size, std::size_t maxMembers,
             std::vector<TarMember> &members, std::string &error) {
    members.clear();
    std::set<std::string> names;
    std::size_t at = 0;
    while (true) {
        // The offset never passes size, so the subtraction cannot wrap. Empty input, or an archive
        // without a zero block, ends here.
        if (size - at < kBlock) {
            error = "the archive ends inside a header";
            return false;
        }
        const unsigned char *header = bytes + at;
        // Tested before the checksum, because a zero block has no digits there and would be
        // refused.
        if (std::all_of(header, header + kBlock, [](unsigned char b) { return b == 0; }))
            return true;  // the end blocks
        unsigned long long sum = 0;
        unsigned long long length = 0;
        if (!ParseOctal(header + 148, 8, sum) || sum != Checksum(header)) {
            error = "a header's checksum is wrong";
            return false;
        }
        if (!ParseOctal(header + 124, 12, length)) {
            error = "a header's size is not a number";
            return false;
        }
        const char type = static_cast<char>(header[156]);
        const std::string name(reinterpret_cast<const char *>(header),
                               strnlen(reinterpret_cast<const char *>(header), kNameField));
        // Older tar archives mark a regular file with a NUL.
        if (type != '0' && type != 0) {
            error = "'" + name + "' is not a regular file";
            return false;
        }
        // Byte 345 starts the ustar prefix, which holds leading directories.
        if (header[345] != 0 || !PlainName(name)) {
            error = "'" + name + "' is not a plain file name";
            return false;
        }
        if (!names.insert(name).second) {
            error = "'" + name + "' is in the archive twice";
            return false;
        }
        if (members.size() == maxMembers) {
            error = "too many files in the archive";
            return false;
        }
        at += kBlock;
        // Compared with what is left, since at + length could wrap for a huge length. It also
        // makes the cast below lossless.
        if (length > size - at) {
            error = "'" + name + "' goes beyond the end of the archive";
            return false;
        }
        const std::size_t n = static_cast<std::size_t>(length);
        members.push_back({name, std::vector<unsigned char>(bytes + at, bytes + at + n)});
        const std::size_t padded = n + (kBlock - n % kBlock) % kBlock;
        // The last padding may be cut short; the minimum keeps the offset within size.
        at += std::min(padded, size - at);
    }
}

}  // namespace krt::cli
