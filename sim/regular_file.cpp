// SPDX-License-Identifier: MIT
#include "regular_file.h"

#include <system_error>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#else
#include <filesystem>
#include <fstream>
#include <iterator>
#endif

namespace krt::sim {
namespace {

// Reads a whole file within a size limit and replaces one by way of a temporary, with POSIX calls
// where they exist and std::filesystem with streams elsewhere. Failures of a read come back as a
// FileRead value with a phrase in `why` that suits a path before it. On POSIX, CanCreateBeside and
// ReplaceFile create their temporary through the same helper, so the probe meets the conditions
// the write will. ReplaceFile renames over the very path it is given, so a link survives only if
// the caller passes what ResolveLinks returned.
std::string TooLarge(std::uintmax_t size, std::size_t maxBytes) {
    return "too large for a template library (" + std::to_string(size) + " bytes, at most " +
           std::to_string(maxBytes) + ")";
}

}  // namespace

#if defined(__unix__) || defined(__APPLE__)

FileRead ReadRegularFile(const std::string &path, std::size_t maxBytes,
                         std::vector<std::uint8_t> &bytes, std::string &why) {
    bytes.clear();
    // O_NONBLOCK: opening a FIFO that no one writes to returns at once.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A link whose target does not exist gives ENOENT too, so it counts as missing; `why`
        // stays untouched.
        if (errno == ENOENT) return FileRead::Missing;
        why = std::string("cannot be opened: ") + std::strerror(errno);
        return FileRead::Refused;
    }
    struct stat info {};
    FileRead result = FileRead::Refused;
    if (fstat(fd, &info) != 0) {
        why = std::string("cannot be examined: ") + std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = S_ISDIR(info.st_mode) ? "is a directory" : "is not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) > maxBytes) {
        why = TooLarge(static_cast<std::uintmax_t>(info.st_size), maxBytes);
    } else {
        // One byte more than allowed, so that a file that grew meanwhile is noticed.
        bytes.resize(maxBytes + 1);
        std::size_t done = 0;
        for (ssize_t n; done < bytes.size() &&
                        (n = read(fd, bytes.data() + done, bytes.size() - done)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            done += static_cast<std::size_t>(n);
        }
        // With maxBytes 10 the buffer holds 11, so a file grown to 15 stops the loop at done 11
        // and is refused. The message then gives the bytes read, not the file's size.
        if (done > maxBytes) {
            why = TooLarge(done, maxBytes);
        } else {
            bytes.resize(done);
            result = FileRead::Read;
        }
    }
    close(fd);
    // A refusal after the resize would otherwise hand the caller a buffer of zeros or a partial
    // file.
    if (result != FileRead::Read) bytes.clear();
    return result;
}

namespace {

// Links followed at most, as the kernel's own limit on a path.
constexpr int kMaxLinks = 40;

// "a.lib" gives ".", "/a.lib" gives "/" and "/x/a.lib" gives "/x". The root is a case of its own
// because cutting at slash 0 would leave an empty path.
std::string DirectoryOf(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates a temporary beside `path` that did not exist before: O_EXCL, so nothing already
// there (a file, a link, a FIFO) is ever opened or followed. -1 when none can be made.
int CreateTemporary(const std::string &path, std::string &temporary) {
    // Counts on across calls, so one process does not try the same name twice in a row; the
    // process id keeps concurrent processes apart.
    static unsigned serial = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = path + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
        const int fd = open(temporary.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) return fd;
        // Only a taken name is worth another try; any other error would meet the next name as
        // well. CanCreateBeside reads the errno left here.
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// A single write may take fewer bytes than asked, so it goes on from `done`. A return of 0 counts
// as failure, since retrying it could loop forever; empty data succeeds without a write.
bool WriteAll(int fd, const std::uint8_t *data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The rename is an entry in the directory, which needs its own fsync to outlast a power loss.
// Errors are ignored because the file has already been replaced by then.
void SyncDirectory(const std::string &path) {
    const int fd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

}  // namespace

std::string ResolveLinks(const std::string &path, std::string &why) {
    std::string current = path;
    // The bound is inclusive: after 40 links are followed, one more pass is needed to see that the
    // path reached is no link.
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info {};
        // A path that does not exist ends the chain too, which is how a dangling link yields its
        // target.
        if (lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return current;
        // Some file systems report size 0 for a link, hence the 255. The extra byte tells a
        // complete target from one cut off: a result that fills the buffer may be truncated, and
        // the link itself is returned.
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) +
                                 1);
        const ssize_t n = readlink(current.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return current;
        const std::string next(target.data(), static_cast<std::size_t>(n));
        // A relative target counts from the link's own directory: "/a/lib" pointing to "b/lib"
        // becomes "/a/b/lib".
        current = !next.empty() && next[0] == '/' ? next : DirectoryOf(current) + "/" + next;
    }
    why = "is a chain of symbolic links that does not end";
    return "";
}

bool CanCreateBeside(const std::string &path, std::string &why) {
    std::string temporary;
    const int fd = CreateTemporary(path, temporary);
    if (fd < 0) {
        why = std::string("cannot be created: ") + std::strerror(errno);
        return false;
    }
    close(fd);
    unlink(temporary.c_str());
    return true;
}

bool ReplaceFile(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    std::string temporary;
    const int fd = CreateTemporary(path, temporary);
    if (fd < 0) return false;
    // The library keeps the permissions its file had.
    struct stat old {};
    // The mask drops the file type bits. fchmod is not subject to the umask, unlike the mode given
    // to open, which is what a file with no predecessor gets.
    if (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) fchmod(fd, old.st_mode & 07777);
    // Synced before the rename, so that after a crash the name does not lead to contents that
    // never reached the disk.
    bool ok = WriteAll(fd, bytes.data(), bytes.size()) && fsync(fd) == 0;
    // close stands first so that it runs even when the write failed.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) {
        SyncDirectory(path);
        return true;
    }
    unlink(temporary.c_str());
    return false;
}

#else

FileRead ReadRegularFile(const std::string &path, std::size_t maxBytes,
                         std::vector<std::uint8_t> &bytes, std::string &why) {
    namespace fs = std::filesystem;
    bytes.clear();
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    // Tested before `error`, which may be set as well when the path does not exist.
    if (status.type() == fs::file_type::not_found) return FileRead::Missing;
    if (error) {
        why = "cannot be examined: " + error.message();
        return FileRead::Refused;
    }
    if (status.type() != fs::file_type::regular) {
        why =
            status.type() == fs::file_type::directory ? "is a directory" : "is not a regular file";
        return FileRead::Refused;
    }
    const std::uintmax_t size = fs::file_size(path, error);
    if (error || size > maxBytes) {
        why = error ? "cannot be examined: " + error.message() : TooLarge(size, maxBytes);
        return FileRead::Refused;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        why = "cannot be opened";
        return FileRead::Refused;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    // The size was taken before the file was opened, so what was actually read is measured again.
    if (bytes.size() > maxBytes) {
        bytes.clear();
        why = TooLarge(size, maxBytes);
        return FileRead::Refused;
    }
    return FileRead::Read;
}

// Links are not followed in this build, and no reason is ever given.
std::string ResolveLinks(const std::string &path, std::string &) {
    return path;
}

bool CanCreateBeside(const std::string &path, std::string &why) {
    const std::string temporary = path + ".tmp-probe";
    std::error_code error;
    // Opening the stream would truncate a file of that name, and the removal below would delete
    // it.
    if (std::filesystem::exists(temporary, error)) {
        why = "cannot be created: " + temporary + " is in the way";
        return false;
    }
    {
        // The inner scope closes the probe before it is removed, as some systems refuse to delete
        // an open file.
        std::ofstream probe(temporary, std::ios::binary);
        if (!probe) {
            why = "cannot be created";
            return false;
        }
    }
    std::filesystem::remove(temporary, error);
    return true;
}

bool ReplaceFile(const std::string &path, const std::vector<std::uint8_t> &bytes) {
    const std::string temporary = path + ".tmp";
    std::error_code error;
    if (std::filesystem::exists(temporary, error)) return false;  // not ours to replace
    bool written = false;
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        if (!file) return false;
        file.write(reinterpret_cast<const char *>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        // Closed by hand because buffered bytes may be written only now, and the destructor would
        // hide a failure.
        file.close();
        written = !file.fail();
    }
    if (written) {
        std::filesystem::rename(temporary, path, error);
        if (!error) return true;
    }
    std::filesystem::remove(temporary, error);
    return false;
}

#endif

}  // namespace krt::sim
