/* SPDX-License-Identifier: MIT */
// Result texts: one English and one Chinese (code page 936) table, each with a default text
// for the codes it lacks. Constants only; nothing changes at run time.
#pragma once

#include <cstdint>

namespace krt::host {

// GetSystemDefaultLangID of Chinese as used in the People's Republic of China. Only this
// whole 16-bit value selects the Chinese texts.
inline constexpr std::uint16_t kLanguageChinesePrc = 0x0804;

// True when the platform layer reports kLanguageChinesePrc (asked anew on every call).
bool ChineseSelected();

// The NUL-terminated text of `code` in the chosen table, or that table's default text.
// Never null; the longest is 79 bytes plus the NUL (English, 240).
const char *ResultText(int code, bool chinese);

// KRTErr2Str: copies the text of `code`, NUL included, to `text`. A null `text` is not
// written to.
void Err2Str(int code, char *text);

}  // namespace krt::host
