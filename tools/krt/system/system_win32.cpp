// SPDX-License-Identifier: MIT
// The system layer of krt on Windows.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "system/system.h"

namespace krt::cli::sys {
namespace {

volatile LONG g_interrupted = 0;

// The handles a Ctrl-C cancels; the console runs the handler on a thread of its own.
constexpr int kWatchedHandles = 4;
DeviceHandle *volatile g_watched[kWatchedHandles] = {};

BOOL WINAPI OnControl(DWORD event) {
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT || event == CTRL_CLOSE_EVENT) {
        if (InterlockedExchange(&g_interrupted, 1) != 0) {
            // The second press: the user does not want to wait for a clean end.
            std::fputs("\nkrt: interrupted\n", stderr);
            ExitProcess(130);
        }
        for (auto &watched : g_watched) {
            DeviceHandle *handle = static_cast<DeviceHandle *>(InterlockedCompareExchangePointer(
                reinterpret_cast<void *volatile *>(&watched), nullptr, nullptr));
            if (handle != nullptr) KRTCancel(handle);
        }
        return TRUE;
    }
    return FALSE;
}

std::wstring Widen(const std::string &text, UINT codePage) {
    if (text.empty()) return {};
    const int n =
        MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string Narrow(const std::wstring &wide, UINT codePage) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(codePage, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n,
                        nullptr, nullptr);
    return text;
}

std::string SystemText(DWORD error) {
    char *text = nullptr;
    const DWORD n = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<char *>(&text), 0, nullptr);
    std::string out =
        n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() &&
           (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return Narrow(Widen(out, CP_ACP), CP_UTF8);
}

std::string DirectoryOf(const std::string &path) {
    const auto slash = path.find_last_of("\\/");
    if (slash == std::string::npos) return ".";
    return path.substr(0, slash + 1);
}

std::string BaseName(const std::string &path) {
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RandomSuffix() {
    static unsigned counter = 0;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::uint64_t x = static_cast<std::uint64_t>(now.QuadPart) ^
                      (static_cast<std::uint64_t>(GetCurrentProcessId()) << 32) ^
                      (++counter * 0x9E3779B97F4A7C15ull);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += digits[x % 36];
        x /= 36;
    }
    return text;
}

std::string Joined(const std::string &directory, const std::string &name) {
    if (directory.empty()) return name;
    const char last = directory.back();
    return last == '\\' || last == '/' || last == ':' ? directory + name : directory + "\\" + name;
}

// A new file beside `path`; CREATE_NEW never opens one that is there already.
HANDLE CreateTemporaryBeside(const std::string &path, std::string &temporary, std::string &error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = Joined(DirectoryOf(path), "." + BaseName(path) + ".krt-" + RandomSuffix());
        const HANDLE h = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) return h;
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            error = SystemText(GetLastError());
            return INVALID_HANDLE_VALUE;
        }
    }
    error = SystemText(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
}

bool IsDirectory(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

void WatchHandle(DeviceHandle *handle) {
    for (auto &watched : g_watched) {
        if (InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&watched), handle,
                                              nullptr) == nullptr)
            break;
    }
    if (Interrupted()) KRTCancel(handle);
}

void UnwatchHandle(DeviceHandle *handle) {
    for (auto &watched : g_watched)
        InterlockedCompareExchangePointer(reinterpret_cast<void *volatile *>(&watched), nullptr,
                                          handle);
}

bool WriteFileAtomically(const std::string &path, const void *data, std::size_t size,
                         std::string &error) {
    if (IsDirectory(path)) {
        error = SystemText(ERROR_DIRECTORY);
        return false;
    }
    std::string temporary;
    const HANDLE h = CreateTemporaryBeside(path, temporary, error);
    if (h == INVALID_HANDLE_VALUE) return false;
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        const DWORD chunk = static_cast<DWORD>(size - done > 1u << 20 ? 1u << 20 : size - done);
        DWORD written = 0;
        ok = WriteFile(h, bytes + done, chunk, &written, nullptr) != 0 && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h) != 0;
    if (!ok) error = SystemText(GetLastError());
    CloseHandle(h);
    if (ok && MoveFileExA(temporary.c_str(), path.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        error = SystemText(GetLastError());
        ok = false;
    }
    if (!ok) DeleteFileA(temporary.c_str());
    return ok;
}

bool CheckWritable(const std::string &path, std::string &error) {
    if (IsDirectory(path)) {
        error = SystemText(ERROR_DIRECTORY);
        return false;
    }
    std::string temporary;
    const HANDLE h = CreateTemporaryBeside(path, temporary, error);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    DeleteFileA(temporary.c_str());
    return true;
}

bool MakeTemporaryDirectory(const std::string &parent, const std::string &prefix, std::string &path,
                            std::string &error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = Joined(parent.empty() ? std::string(".") : parent, prefix + RandomSuffix());
        if (CreateDirectoryA(path.c_str(), nullptr) != 0) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            error = SystemText(GetLastError());
            return false;
        }
    }
    error = SystemText(ERROR_ALREADY_EXISTS);
    return false;
}

bool ExchangeDirectories(const std::string &from, const std::string &to, std::string &error) {
    const std::string aside = to + ".krt-old-" + RandomSuffix();
    if (MoveFileExA(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        error = SystemText(GetLastError());
        return false;
    }
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        error = SystemText(GetLastError());
        MoveFileExA(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH);
        return false;
    }
    if (MoveFileExA(aside.c_str(), from.c_str(), MOVEFILE_WRITE_THROUGH) == 0) RemoveTree(aside);
    return true;
}

bool RenamePath(const std::string &from, const std::string &to, std::string &error) {
    if (IsDirectory(to)) RemoveDirectoryA(to.c_str());  // an empty one gives way
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        error = SystemText(GetLastError());
        return false;
    }
    return true;
}

void SyncDirectory(const std::string &) {}

bool IsTerminal(std::FILE *stream) {
    return _isatty(_fileno(stream)) != 0;
}

bool ChineseLocale() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return std::strncmp(value, "zh_CN", 5) == 0;
    }
    // The same rule as the library's texts, so that both speak one language.
    return GetSystemDefaultLangID() == 0x0804;
}

void Write(std::FILE *stream, const std::string &utf8) {
    std::fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    const std::wstring wide = Widen(utf8, CP_UTF8);
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0) {
        // A console shows every character, whatever its code page.
        DWORD written = 0;
        WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    UINT codePage = GetConsoleOutputCP();
    if (codePage == 0) codePage = GetACP();
    const std::string text = Narrow(wide, codePage);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void WriteUtf8(std::FILE *stream, const std::string &utf8) {
    std::fflush(stream);
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0) {
        Write(stream, utf8);
        return;
    }
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

std::string GbkToUtf8(const std::string &gbk) {
    return Narrow(Widen(gbk, 936), CP_UTF8);
}

PortDiagnosis DiagnosePort(const std::string &path) {
    PortDiagnosis d;
    std::string name = path;
    if (name.rfind("COM", 0) == 0 || name.rfind("com", 0) == 0) name = "\\\\.\\" + name;
    const HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return d;
    }
    const DWORD error = GetLastError();
    d.reason = SystemText(error);
    d.problem = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                    ? PortProblem::kMissing
                : error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION
                    ? PortProblem::kBusy  // Windows reports a port in use as access denied
                    : PortProblem::kOther;
    return d;
}

std::string DefaultComPath(int comPort) {
    return "COM" + std::to_string(comPort);
}

std::vector<SerialPort> SerialPorts() {
    std::vector<std::pair<int, std::string>> found;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        for (DWORD i = 0;; ++i) {
            char name[256];
            DWORD nameSize = sizeof name;
            char data[256];
            DWORD dataSize = sizeof data - 1;
            DWORD type = 0;
            const LONG r = RegEnumValueA(key, i, name, &nameSize, nullptr, &type,
                                         reinterpret_cast<BYTE *>(data), &dataSize);
            if (r == ERROR_NO_MORE_ITEMS) break;
            if (r != ERROR_SUCCESS || type != REG_SZ) continue;
            data[dataSize] = '\0';
            const std::string port = data;
            if (port.size() < 4 || _strnicmp(port.c_str(), "COM", 3) != 0) continue;
            found.emplace_back(std::atoi(port.c_str() + 3), port);
        }
        RegCloseKey(key);
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<SerialPort> ports;
    // The registry's names as they are shown; opened in the device namespace, the only way
    // the system opens ports above 9 (and good for the others too).
    for (const auto &f : found) ports.push_back({f.second, "", "\\\\.\\" + f.second});
    return ports;
}

std::string ComDevicePath(int comPort) {
    return "\\\\.\\COM" + std::to_string(comPort);
}

void InstallInterruptHandler() {
    SetConsoleCtrlHandler(OnControl, TRUE);
}

bool Interrupted() {
    return InterlockedCompareExchange(&g_interrupted, 0, 0) != 0;
}

void SleepMs(int ms) {
    Sleep(static_cast<DWORD>(ms));
}

std::uint64_t NowMs() {
    return GetTickCount64();
}

std::string UtcTimestamp() {
    SYSTEMTIME t;
    GetSystemTime(&t);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

std::string ProgramDirectory() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return "";
    std::string self(path, n);
    const auto slash = self.find_last_of("\\/");
    return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

int RunProgram(const std::string &program, const std::vector<std::string> &args) {
    std::vector<std::string> quoted{"\"" + program + "\""};
    for (const auto &arg : args) quoted.push_back("\"" + arg + "\"");
    std::vector<const char *> argv;
    for (const auto &q : quoted) argv.push_back(q.c_str());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const intptr_t status = _spawnv(_P_WAIT, program.c_str(), argv.data());
    return status < 0 ? 127 : static_cast<int>(status);
}

bool IsExecutable(const std::string &path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool ReadLine(std::string &line) {
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

}  // namespace krt::cli::sys

namespace krt::cli::sys {

bool ReadSecret(const std::string &prompt, std::string &secret) {
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || GetConsoleMode(input, &mode) == 0) return false;
    // Echo off first, the prompt after: what is typed once the prompt shows is never echoed.
    SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    Write(stderr, prompt);
    const bool got = ReadLine(secret);
    SetConsoleMode(input, mode);
    Write(stderr, "\n");
    return got;
}

}  // namespace krt::cli::sys
