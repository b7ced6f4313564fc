// SPDX-License-Identifier: MIT
// The system layer of krt on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <thread>

#include "system/system.h"

namespace krt::cli::sys {
namespace {

// Read by the threads of a command too (sync's targets), so an atomic; lock-free, so the
// handler may store to it.
std::atomic<int> g_interrupted{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The handles a Ctrl-C cancels. Lock-free pointers, so that the handler may read them.
constexpr int kWatchedHandles = 4;
std::atomic<DeviceHandle *> g_watched[kWatchedHandles];
static_assert(std::atomic<DeviceHandle *>::is_always_lock_free);

void OnInterrupt(int) {
    if (g_interrupted != 0) {
        // The second press: the user does not want to wait for a clean end.
        const char text[] = "\nkrt: interrupted\n";
        (void)!write(2, text, sizeof text - 1);
        _exit(130);
    }
    g_interrupted = 1;
    for (auto &watched : g_watched) {
        DeviceHandle *handle = watched.load();
        if (handle != nullptr) KRTCancel(handle);
    }
}

std::string ErrorText(int error) {
    return std::strerror(error);
}

std::string DirectoryOf(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string BaseName(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name not taken yet in the directory of `path`, for a temporary beside it.
std::string RandomSuffix() {
    static unsigned counter = 0;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::uint64_t x = static_cast<std::uint64_t>(now) ^
                      (static_cast<std::uint64_t>(getpid()) << 32) ^
                      (++counter * 0x9E3779B97F4A7C15ull);
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        text += digits[x % 36];
        x /= 36;
    }
    return text;
}

// Creates a new temporary beside `path`: never opens a file, link or FIFO already there.
int CreateTemporaryBeside(const std::string &path, std::string &temporary, std::string &error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = DirectoryOf(path) + "/." + BaseName(path) + ".krt-" + RandomSuffix();
        const int fd =
            open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            error = ErrorText(errno);
            return -1;
        }
    }
    error = ErrorText(EEXIST);
    return -1;
}

// The first of the locale variables that is set, as the C library would pick it.
const char *LocaleName() {
    for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char *value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return "";
}

// The character set of the terminal: the locale's own when the C library knows the locale,
// else the part after the dot of its name (a zh_CN.UTF-8 that is not generated on this
// machine still means UTF-8), else UTF-8.
std::string TerminalCharset() {
    static const std::string charset = [] {
        if (std::setlocale(LC_CTYPE, "") != nullptr) {
            std::string set = nl_langinfo(CODESET);
            std::setlocale(LC_CTYPE, "C");
            if (!set.empty() && set != "ANSI_X3.4-1968") return set;
        }
        const std::string name = LocaleName();
        const auto dot = name.find('.');
        if (dot == std::string::npos) return std::string("UTF-8");
        std::string set = name.substr(dot + 1);
        const auto at = set.find('@');
        return at == std::string::npos ? set : set.substr(0, at);
    }();
    return charset;
}

bool IsUtf8(const std::string &charset) {
    std::string lower;
    for (char c : charset) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "utf-8" || lower == "utf8";
}

// Converts with iconv; characters the target cannot hold become '?'.
std::string Convert(const std::string &text, const char *to, const char *from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return text;
    std::string out;
    char *in = const_cast<char *>(text.data());
    std::size_t inLeft = text.size();
    char buffer[256];
    while (inLeft > 0) {
        char *outPtr = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t r = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<std::size_t>(outPtr - buffer));
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            // An invalid or unrepresentable sequence: skip one byte and mark it.
            out += '?';
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

bool IsTerminal(std::FILE *stream) {
    return isatty(fileno(stream)) != 0;
}

bool ChineseLocale() {
    return std::strncmp(LocaleName(), "zh_CN", 5) == 0;
}

void Write(std::FILE *stream, const std::string &utf8) {
    const std::string charset = TerminalCharset();
    const std::string text = IsUtf8(charset) ? utf8 : Convert(utf8, charset.c_str(), "UTF-8");
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void WriteUtf8(std::FILE *stream, const std::string &utf8) {
    std::fwrite(utf8.data(), 1, utf8.size(), stream);
    std::fflush(stream);
}

std::string GbkToUtf8(const std::string &gbk) {
    return Convert(gbk, "UTF-8", "GBK");
}

PortDiagnosis DiagnosePort(const std::string &path) {
    PortDiagnosis d;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        d.problem = errno == EACCES ? PortProblem::kPermission : PortProblem::kMissing;
        d.reason = std::strerror(errno);
        return d;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        d.problem = error == EACCES || error == EPERM ? PortProblem::kPermission
                    : error == EBUSY                  ? PortProblem::kBusy
                    : error == ENOENT || error == ENXIO || error == ENODEV ? PortProblem::kMissing
                                                                           : PortProblem::kOther;
        d.reason = std::strerror(error);
        return d;
    }
    // The library takes an exclusive lock on the ports it opens; so may other programs.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        d.problem = PortProblem::kBusy;
        d.reason = std::strerror(EWOULDBLOCK);
    }
    close(fd);
    return d;
}

std::string DefaultComPath(int comPort) {
    return "/dev/ttyS" + std::to_string(comPort - 1);
}

namespace {

// Names in `directory` that begin with `prefix`, in the order of their numbers (ttyUSB2 before
// ttyUSB10).
std::vector<std::string> Numbered(const std::string &directory, const std::string &prefix) {
    std::vector<std::pair<long, std::string>> found;
    DIR *dir = opendir(directory.c_str());
    if (dir == nullptr) return {};
    while (const dirent *entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || name.size() == prefix.size()) continue;
        const std::string digits = name.substr(prefix.size());
        if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
        found.emplace_back(std::strtol(digits.c_str(), nullptr, 10), directory + "/" + name);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto &f : found) paths.push_back(std::move(f.second));
    return paths;
}

// Whether a terminal device opens (a ttyS without a UART behind it does not).
bool Opens(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY || errno == EACCES;  // there, but not ours to open now
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal;
}

}  // namespace

std::vector<SerialPort> SerialPorts() {
    std::vector<SerialPort> ports;
    std::vector<std::string> seen;
    const auto add = [&](const std::string &path, const std::string &description) {
        char real[4096];
        const std::string key = realpath(path.c_str(), real) != nullptr ? real : path;
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) return;
        seen.push_back(key);
        if (Opens(key)) ports.push_back({path, description, ""});
    };
    const std::string byId = "/dev/serial/by-id";
    std::vector<std::string> named;
    if (DIR *dir = opendir(byId.c_str())) {
        while (const dirent *entry = readdir(dir))
            if (entry->d_name[0] != '.') named.push_back(entry->d_name);
        closedir(dir);
    }
    std::sort(named.begin(), named.end());
    for (const auto &name : named) {
        char real[4096];
        if (realpath((byId + "/" + name).c_str(), real) != nullptr) add(real, byId + "/" + name);
    }
    for (const char *prefix : {"ttyUSB", "ttyACM", "ttyS"})
        for (const auto &path : Numbered("/dev", prefix)) add(path, "");
    return ports;
}

std::string ComDevicePath(int comPort) {
    return DefaultComPath(comPort);
}

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a blocking wait in the tool itself returns early; the library retries
    // its own waits with what is left of them.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool Interrupted() {
    return g_interrupted != 0;
}

void WatchHandle(DeviceHandle *handle) {
    for (auto &watched : g_watched) {
        DeviceHandle *expected = nullptr;
        if (watched.compare_exchange_strong(expected, handle)) break;
    }
    // Ctrl-C came while the handle was being opened: its first wait ends at once.
    if (g_interrupted != 0) KRTCancel(handle);
}

void UnwatchHandle(DeviceHandle *handle) {
    for (auto &watched : g_watched) {
        DeviceHandle *expected = handle;
        watched.compare_exchange_strong(expected, nullptr);
    }
}

bool WriteFileAtomically(const std::string &path, const void *data, std::size_t size,
                         std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = ErrorText(EISDIR);
        return false;
    }
    const bool existed = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, temporary, error);
    if (fd < 0) return false;
    const auto fail = [&](int code) {
        error = ErrorText(code);
        close(fd);
        unlink(temporary.c_str());
        return false;
    };
    // A file written over keeps the permissions it had.
    if (existed && fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        error = ErrorText(errno);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = ErrorText(errno);
        unlink(temporary.c_str());
        return false;
    }
    SyncDirectory(DirectoryOf(path));
    return true;
}

bool CheckWritable(const std::string &path, std::string &error) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = ErrorText(EISDIR);
        return false;
    }
    std::string temporary;
    const int fd = CreateTemporaryBeside(path, temporary, error);
    if (fd < 0) return false;
    close(fd);
    unlink(temporary.c_str());
    return true;
}

bool MakeTemporaryDirectory(const std::string &parent, const std::string &prefix, std::string &path,
                            std::string &error) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        path = (parent.empty() ? std::string(".") : parent) + "/" + prefix + RandomSuffix();
        if (mkdir(path.c_str(), 0700) == 0) return true;
        if (errno != EEXIST) {
            error = ErrorText(errno);
            return false;
        }
    }
    error = ErrorText(EEXIST);
    return false;
}

bool ExchangeDirectories(const std::string &from, const std::string &to, std::string &error) {
#ifdef RENAME_EXCHANGE
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0) {
        SyncDirectory(DirectoryOf(to));
        return true;
    }
    // Only a file system that cannot exchange falls back to two steps.
    if (errno != EINVAL && errno != ENOSYS) {
        error = ErrorText(errno);
        return false;
    }
#endif
    const std::string aside = to + ".krt-old-" + RandomSuffix();
    if (rename(to.c_str(), aside.c_str()) != 0) {
        error = ErrorText(errno);
        return false;
    }
    if (rename(from.c_str(), to.c_str()) != 0) {
        error = ErrorText(errno);
        (void)!rename(aside.c_str(), to.c_str());
        return false;
    }
    if (rename(aside.c_str(), from.c_str()) != 0) RemoveTree(aside);
    SyncDirectory(DirectoryOf(to));
    return true;
}

bool RenamePath(const std::string &from, const std::string &to, std::string &error) {
    if (rename(from.c_str(), to.c_str()) != 0) {
        error = ErrorText(errno);
        return false;
    }
    SyncDirectory(DirectoryOf(to));
    return true;
}

void SyncDirectory(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::uint64_t NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::string UtcTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::string ProgramDirectory() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    std::string self(path, static_cast<std::size_t>(n));
    const auto slash = self.rfind('/');
    return slash == std::string::npos ? "" : self.substr(0, slash + 1);
}

int RunProgram(const std::string &program, const std::vector<std::string> &args) {
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const auto &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    std::fflush(nullptr);
    execv(program.c_str(), argv.data());
    return 127;
}

bool IsExecutable(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool ReadLine(std::string &line) {
    return static_cast<bool>(std::getline(std::cin, line));
}

}  // namespace krt::cli::sys

namespace krt::cli::sys {

bool ReadSecret(const std::string &prompt, std::string &secret) {
    termios saved{};
    if (isatty(0) == 0 || tcgetattr(0, &saved) != 0) return false;
    termios hidden = saved;
    hidden.c_lflag &= static_cast<tcflag_t>(~ECHO);
    hidden.c_lflag |= ECHONL;
    // Echo off (and what was typed before dropped) first, the prompt after: what is typed once
    // the prompt shows is never echoed, nor dropped by the flush.
    if (tcsetattr(0, TCSAFLUSH, &hidden) != 0) return false;
    Write(stderr, prompt);
    const bool got = ReadLine(secret);
    tcsetattr(0, TCSAFLUSH, &saved);
    return got;
}

}  // namespace krt::cli::sys
