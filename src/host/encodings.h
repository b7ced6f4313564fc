/* SPDX-License-Identifier: MIT */
// Base64 and hexadecimal text. No state; nothing is validated beyond the rules.
//
// Edge-case choices (the header krt.h documents them for callers):
// - Null pointers: nothing is read or written through one. An encoder with a null `text`
//   returns 0; an encoder with a null `data` and a positive length writes an empty text. A
//   decoder with a null `text` or `data` converts nothing and stores a count of 0; a null
//   `length` is not written, the conversion still runs.
// - Base64 text whose length is not a multiple of four: the incomplete last group is decoded
//   as if '=' filled it up to four characters; nothing past the NUL is read.
// - Hexadecimal text of any length is converted, with a counter of the width of size_t.
//   Characters are taken as unsigned bytes (0x80 to 0xFF count as above '9').
// - Counts are ints: an encoder input too long for its text length to fit (more than
//   1610612733 bytes for Base64) gives an empty text; the decoders stop before the count
//   would pass INT_MAX.
#pragma once

#include <cstdint>

namespace krt::host {

// The largest input whose Base64 text length, 4 * ceil(length / 3), is an int.
inline constexpr int kMaxBase64Input = 1610612733;

int ByteToBase64(const std::uint8_t *data, int length, char *text);
int Base64ToByte(const char *text, int *length, std::uint8_t *data);
int ByteToHexstr(const std::uint8_t *data, int length, char *text);
int HexstrToByte(const char *text, int *length, std::uint8_t *data);

}  // namespace krt::host
