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
        if (done > maxBytes) {
            why = TooLarge(done, maxBytes);
        } else {
            bytes.resize(done);
            result = FileRead::Read;
        }
    }
    close(fd);
    if (result != FileRead::Read) bytes.clear();
    return result;
}

#else

FileRead ReadRegularFile(const std::string &path, std::size_t maxBytes,
                         std::vector<std::uint8_t> &bytes, std::string &why) {
    namespace fs = std::filesystem;
    bytes.clear();
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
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
    if (bytes.size() > maxBytes) {
        bytes.clear();
        why = TooLarge(size, maxBytes);
        return FileRead::Refused;
    }
    return FileRead::Read;
}

#endif

}  // namespace krt::sim
