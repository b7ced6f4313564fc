/* SPDX-License-Identifier: MIT */
// What krt needs from the operating system beyond the library: terminals and their encoding,
// the user's language, a look at a serial port that would not open, Ctrl-C, time, files and
// starting the simulator. One implementation per system (system_posix.cpp, system_win32.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// Converts a text in code page 936 (the library's Chinese result texts) to UTF-8.
std::string GbkToUtf8(const std::string &gbk);

// Why a serial port does not open, found by opening it once more ourselves.
enum class PortProblem { kNone, kMissing, kBusy, kPermission, kOther };
struct PortDiagnosis {
    PortProblem problem = PortProblem::kNone;
    std::string reason;  // the system's text, UTF-8
};
PortDiagnosis DiagnosePort(const std::string &path);

// The path a COM port number stands for on this system (Linux: /dev/ttyS{n-1}).
std::string DefaultComPath(int comPort);

// Ctrl-C sets a flag that the long loops look at; the first press ends them cleanly.
void InstallInterruptHandler();
bool Interrupted();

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

// Replaces `target` with `temporary` in one step, so that a reader never sees half a file.
bool ReplaceFile(const std::string &temporary, const std::string &target);

// Reads one line from the user (the prompt of a confirmation); false at end of input.
bool ReadLine(std::string &line);

}  // namespace krt::cli::sys
