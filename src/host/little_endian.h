/* SPDX-License-Identifier: MIT */
// 16- and 32-bit fields of file and Windows records, which are little-endian whatever the
// host's byte order.
#pragma once

#include <cstdint>

namespace krt::host {

inline std::uint32_t Get16(const std::uint8_t *at) {
    return std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8);
}

inline std::uint32_t Get32(const std::uint8_t *at) {
    return Get16(at) | (Get16(at + 2) << 16);
}

inline void Put16(std::uint8_t *at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void Put32(std::uint8_t *at, std::uint32_t value) {
    Put16(at, value);
    Put16(at + 2, value >> 16);
}

}  // namespace krt::host
