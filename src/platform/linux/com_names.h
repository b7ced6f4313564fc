/* SPDX-License-Identifier: MIT */
// How the Linux platform layer turns the system's names into device paths and language ids.
#pragma once

#include <cstdint>
#include <string>

namespace krt::platform::posix {

// "COMn" and "\\.\COMn" (n = 1..16) name COM port n: its mapped path when one is set with
// KRTSetComPortName, else /dev/ttyS{n-1}. Any other name is a path already.
std::string ComDevicePath(const char *name);

// The language of messages from the locale environment: the first of LC_ALL, LC_MESSAGES and
// LANG that is set and not empty decides; a value starting with "zh_CN" gives 0x0804 (Chinese,
// PRC), anything else 0x0409 (English).
std::uint16_t LanguageFromLocale(const char *lcAll, const char *lcMessages, const char *lang);

}  // namespace krt::platform::posix
