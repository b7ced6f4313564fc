/* SPDX-License-Identifier: MIT */
// Module configuration and system commands: registers, password, notepad, random data,
// user-defined commands and the LED and sound pattern built on them, code burning, flag
// clearing and sleep.
#pragma once

#include <cstdint>

#include "protocol/device_handle.h"

namespace krt::commands {

// System registers.
inline constexpr int kBaudRegister = 4;
inline constexpr int kSecurityRegister = 5;
inline constexpr int kPacketSizeRegister = 6;

// Bytes of one notepad page.
inline constexpr int kNotepadPageBytes = 32;

// The most random bytes one acknowledgement can carry: it fits in the 64 bytes a USB or
// mass-storage reply read takes (11 bytes of frame, 1 of confirmation code).
inline constexpr int kRandomDataMax = KRT_RANDOM_DATA_MAX;
static_assert(kRandomDataMax == 64 - 11 - 1);

// Pause after each step of the LED and sound pattern.
inline constexpr std::uint32_t kPatternStepMs = 50;

// Writes one register (the value's low byte is sent). After the module accepted a byte 0..3
// in register 6, the handle follows it (32 << code bytes per data packet).
int WriteRegister(DeviceHandle *handle, std::uint32_t address, int registerNo, int value);
int SetBaud(DeviceHandle *handle, std::uint32_t address, int baud);
int SetSecurLevel(DeviceHandle *handle, std::uint32_t address, int level);
int SetPacketSize(DeviceHandle *handle, std::uint32_t address, int sizeCode);
int SetBLS(DeviceHandle *handle, std::uint32_t address, int baud, int level, int sizeCode);

int SetPwd(DeviceHandle *handle, std::uint32_t address, const std::uint8_t *password);
int ReadInfo(DeviceHandle *handle, std::uint32_t address, int notePage, std::uint8_t *data);
int WriteInfo(DeviceHandle *handle, std::uint32_t address, int notePage, const std::uint8_t *data);
int GetRandomData(DeviceHandle *handle, std::uint32_t address, std::uint8_t *random);

int DoUserDefine(DeviceHandle *handle, std::uint32_t address, int subCode, int value);
int SetLedSound(DeviceHandle *handle, std::uint32_t address, int pattern4, int pattern3,
                int pattern5, int startMask, int steps);

int BurnCode(DeviceHandle *handle, std::uint32_t address, int value, int flag, int reserved);
int ClearT7nFlag(DeviceHandle *handle, std::uint32_t address);
int SleepModule(DeviceHandle *handle, std::uint32_t address);

}  // namespace krt::commands
