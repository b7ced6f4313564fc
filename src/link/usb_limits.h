/* SPDX-License-Identifier: MIT */
// The fixed values of the USB bulk link: the driver's control request, the bulk results and
// the limits every driver answer is held to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krt::link {

// DeviceIoControl code of the vendor request: device type 0x22 (unknown), function 0x805,
// buffered, any access.
inline constexpr std::uint32_t kVendorControlCode = 0x222014;
inline constexpr std::size_t kVendorRequestBytes = 74;    // input record
inline constexpr std::uint32_t kControlOutputBytes = 10;  // output buffer, never read

// Results of one bulk transfer, passed on by the data and image operations.
inline constexpr int kBulkOk = 0;
inline constexpr int kBulkPipeNotOpen = 1;
inline constexpr int kBulkWriteTimedOut = 4;  // every write failed for kWriteRetryWindowMs
inline constexpr int kBulkBadCount = 7;       // 0 or more than kMaxBulkBytes
inline constexpr int kBulkReadFailed = 16;    // kReadAttempts reads in a row failed

inline constexpr std::uint32_t kWriteRetryWindowMs = 100;
inline constexpr int kReadAttempts = 12;
inline constexpr std::uint32_t kMaxBulkBytes = 65536;  // one bulk transfer: 1..65536 bytes

inline constexpr std::uint32_t kMaxInterfaces = 127;  // enumeration positions 0..126
// Device paths are handled in a buffer of this size, which must also hold a backslash, a
// six-character pipe name and the NUL.
inline constexpr std::size_t kPathBufferBytes = 256;
inline constexpr std::size_t kMaxDevicePathLength = kPathBufferBytes - 8;

}  // namespace krt::link
