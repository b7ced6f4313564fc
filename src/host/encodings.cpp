// SPDX-License-Identifier: MIT
#include "host/encodings.h"

#include <array>
#include <climits>
#include <cstddef>
#include <cstring>

namespace krt::host {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Position of every byte in the alphabet; a byte outside it ('=' and NUL included) stands
// for 63, exactly as '/' does.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto &value : table) value = 63;
    for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

// One hexadecimal character: upper-cased (a to z only), then its code minus 48 when at most
// '9', else minus 55, in 8-bit arithmetic.
constexpr std::uint8_t HexValue(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - ('a' - 'A'));
    return static_cast<std::uint8_t>(c <= 0x39 ? c - 48 : c - 55);
}

}  // namespace

int ByteToBase64(const std::uint8_t *data, int length, char *text) {
    if (text == nullptr) return 0;
    if (length <= 0 || length > kMaxBase64Input || data == nullptr) {
        text[0] = '\0';
        return 0;
    }
    const std::size_t n = static_cast<std::size_t>(length);
    const std::size_t full = n - n % 3;
    char *out = text;
    for (std::size_t i = 0; i < full; i += 3) {
        const std::uint32_t group =
            (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out[0] = kAlphabet[group >> 18];
        out[1] = kAlphabet[(group >> 12) & 63];
        out[2] = kAlphabet[(group >> 6) & 63];
        out[3] = kAlphabet[group & 63];
        out += 4;
    }
    if (n - full == 1) {
        out[0] = kAlphabet[data[full] >> 2];
        out[1] = kAlphabet[(data[full] & 0x03) << 4];
        out[2] = '=';
        out[3] = '=';
        out += 4;
    } else if (n - full == 2) {
        out[0] = kAlphabet[data[full] >> 2];
        out[1] = kAlphabet[((data[full] & 0x03) << 4) | (data[full + 1] >> 4)];
        out[2] = kAlphabet[(data[full + 1] & 0x0F) << 2];
        out[3] = '=';
        out += 4;
    }
    *out = '\0';
    return static_cast<int>(out - text);
}

int Base64ToByte(const char *text, int *length, std::uint8_t *data) {
    std::size_t count = 0;
    if (text != nullptr && data != nullptr) {
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        // A group starts wherever its first character is not NUL; INT_MAX - 2 keeps a whole
        // group's three bytes within the int count.
        while (p[0] != '\0' && count <= static_cast<std::size_t>(INT_MAX - 3)) {
            // The characters of the group, read only up to the NUL; missing ones are '='.
            unsigned char c1 = '=', c2 = '=', c3 = '=';
            if (p[1] != '\0') {
                c1 = p[1];
                if (p[2] != '\0') {
                    c2 = p[2];
                    if (p[3] != '\0') c3 = p[3];
                }
            }
            const std::uint8_t v0 = kDecode[p[0]], v1 = kDecode[c1], v2 = kDecode[c2],
                               v3 = kDecode[c3];
            data[count++] = static_cast<std::uint8_t>((v0 << 2) | (v1 >> 4));
            if (c2 == '=') break;
            data[count++] = static_cast<std::uint8_t>((v1 << 4) | (v2 >> 2));
            if (c3 == '=') break;
            data[count++] = static_cast<std::uint8_t>((v2 << 6) | v3);
            p += 4;  // all four were present: a NUL among them gave '=' and stopped above
        }
    }
    if (length != nullptr) *length = static_cast<int>(count);
    return static_cast<int>(count);
}

int ByteToHexstr(const std::uint8_t *data, int length, char *text) {
    if (text == nullptr) return 0;
    std::size_t n = 0;
    if (length > 0 && data != nullptr) n = static_cast<std::size_t>(length);
    for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = kHexDigits[data[i] >> 4];
        text[2 * i + 1] = kHexDigits[data[i] & 0x0F];
    }
    text[2 * n] = '\0';
    return 0;
}

int HexstrToByte(const char *text, int *length, std::uint8_t *data) {
    std::size_t count = 0;
    if (text != nullptr && data != nullptr) {
        const auto *p = reinterpret_cast<const unsigned char *>(text);
        std::size_t n = std::strlen(text);
        // Beyond this the count ceil(n / 2) would not be an int.
        const std::size_t limit = static_cast<std::size_t>(INT_MAX) * 2;
        if (n > limit) n = limit;
        // For an odd n the last pair ends with the NUL, which stands for 0 - 48 = 0xD0.
        for (std::size_t i = 0; i < n; i += 2)
            data[i / 2] = static_cast<std::uint8_t>((HexValue(p[i]) << 4) | HexValue(p[i + 1]));
        count = (n + 1) / 2;
    }
    if (length != nullptr) *length = static_cast<int>(count);
    return 0;
}

}  // namespace krt::host
