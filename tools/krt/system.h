/* SPDX-License-Identifier: MIT */
// What krt needs from the operating system beyond the library: terminals and their encoding,
// the user's language, a look at a serial port that would not open, Ctrl-C, time, files and
// starting the simulator. One implementation per system (system_posix.cpp, system_win32.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "krt.h"

namespace krt::cli::sys {

// Whether the stream is a terminal (progress bars and prompts only go to terminals).
bool IsTerminal(std::FILE *stream);

// Whether messages are Chinese: the first of LC_ALL, LC_MESSAGES, LANG that is set begins with
// zh_CN (on Windows, without those variables: the system default language is Chinese (PRC),
// the rule of the library's texts).
bool ChineseLocale();

// Writes UTF-8 text to a stream in the encoding of the terminal or console; characters that
// encoding cannot show become '?'.
void Write(std::FILE *stream, const std::string &utf8);

// Writes UTF-8 text unchanged (JSON, which is UTF-8 whatever the terminal); a console shows it
// as text.
void WriteUtf8(std::FILE *stream, const std::string &utf8);

// Converts a text in code page 936 (the library's Chinese result texts) to UTF-8.
std::string GbkToUtf8(const std::string &gbk);

// Why a serial port does not open, found by opening it once more ourselves.
enum class PortProblem { kNone, kMissing, kBusy, kPermission, kOther };
struct PortDiagnosis {
    PortProblem problem = PortProblem::kNone;
    std::string reason;  // the system's text, UTF-8
};
PortDiagnosis DiagnosePort(const std::string &path);

// A serial port a module may be on: its name, where the system has one a stable name that
// says what is plugged in (Linux: /dev/serial/by-id/...), and the name that opens it when
// that is another (Windows: \\.\COM10 for COM10, as every port above 9 needs; empty:
// path).
struct SerialPort {
    std::string path;
    std::string description;
    std::string device;

    const std::string &OpenName() const { return device.empty() ? path : device; }
};
// The serial ports of this system that exist and open, in the order they are searched:
// Linux /dev/serial/by-id/* (as the devices they name), /dev/ttyUSB*, /dev/ttyACM*,
// /dev/ttyS*; Windows the COM ports of HARDWARE\DEVICEMAP\SERIALCOMM.
std::vector<SerialPort> SerialPorts();

// The name of a COM port number for messages (Linux: /dev/ttyS{n-1}, Windows: COMn), and the
// name that opens it (Windows: \\.\COMn, which ports above 9 need).
std::string DefaultComPath(int comPort);
std::string ComDevicePath(int comPort);

// Ctrl-C sets a flag that the long loops look at and cancels the library call in progress on
// every watched handle, so that the first press ends a command cleanly within a moment; a
// second press ends the program at once with status 130.
void InstallInterruptHandler();
bool Interrupted();
// The open handles that Ctrl-C cancels (a few at a time: copy has two).
void WatchHandle(DeviceHandle *handle);
void UnwatchHandle(DeviceHandle *handle);

void SleepMs(int ms);
std::uint64_t NowMs();       // a monotonic millisecond clock
std::string UtcTimestamp();  // "2026-12-24T14:00:00Z"

// The directory of the running program, with a trailing separator ("" when unknown).
std::string ProgramDirectory();

// Runs the simulator program with these arguments in place of this process where the system
// allows it; returns the exit status (127 when it cannot be started).
int RunProgram(const std::string &program, const std::vector<std::string> &args);

// Whether a file of that name exists and can be run.
bool IsExecutable(const std::string &path);

// Writes `size` bytes to `path` so that the file is either what it was or complete: a new
// temporary in the same directory (never an existing file or link of that name), written and
// flushed to disk, renamed over `path`, the directory flushed. False with the system's reason
// (UTF-8) in `error`; the temporary is removed then and `path` is untouched.
bool WriteFileAtomically(const std::string &path, const void *data, std::size_t size,
                         std::string &error);
// Whether a file can be written at `path`: its directory exists and takes a new file (one is
// created and removed), and `path` is not a directory. False with the reason in `error`.
bool CheckWritable(const std::string &path, std::string &error);
// Reads a whole file; false with the reason in `error`.
bool ReadWholeFile(const std::string &path, std::vector<unsigned char> &data, std::string &error);

// Makes a new directory, private to the user, in `parent`, named `prefix` and a random part;
// its path in `path`. False with the reason in `error`.
bool MakeTemporaryDirectory(const std::string &parent, const std::string &prefix, std::string &path,
                            std::string &error);
// Puts the directory `from` in the place of the existing directory `to` and `to` where `from`
// was, in one step where the system allows it (else in two, undone when the second fails).
bool ExchangeDirectories(const std::string &from, const std::string &to, std::string &error);
// Renames `from` to `to`, which must not exist yet (or be an empty directory).
bool RenamePath(const std::string &from, const std::string &to, std::string &error);
// Flushes a directory's entries to disk (nothing on systems without the notion).
void SyncDirectory(const std::string &path);
// Removes a file or a directory tree; no error when it is not there.
void RemoveTree(const std::string &path);

// Reads one line from the user (the prompt of a confirmation); false at end of input.
bool ReadLine(std::string &line);
// Asks for a secret on standard error and reads it from the terminal of standard input without
// showing it; false when standard input is no terminal, at its end or on Ctrl-C.
bool ReadSecret(const std::string &prompt, std::string &secret);

}  // namespace krt::cli::sys
