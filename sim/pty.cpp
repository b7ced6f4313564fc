// SPDX-License-Identifier: MIT
#include "pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace krt::sim {

bool OpenRawPty(int masterFlags, int &master, int &slave, std::string &slavePath) {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | masterFlags);
    slave = -1;
    const char *name = nullptr;
    if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) name = ptsname(master);
    if (name != nullptr) {
        slavePath = name;
        slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    termios tio{};
    if (slave >= 0 && tcgetattr(slave, &tio) == 0) {
        cfmakeraw(&tio);
        if (tcsetattr(slave, TCSANOW, &tio) == 0) return true;
    }
    if (slave >= 0) close(slave);
    if (master >= 0) close(master);
    master = slave = -1;
    return false;
}

namespace {

// Whether the link at `linkPath` leads to a terminal that is in use: a pseudo-terminal
// exists only while its master side is open (a running simulator, or a user's shell), while
// the link of a simulator that has gone points at nothing. A character device that cannot be
// opened to tell is taken for live too; only what can be shown stale or no terminal is not.
bool LeadsToLiveTerminal(const std::string &linkPath) {
    struct stat target {};
    if (stat(linkPath.c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) return false;
    const int fd = open(linkPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT && errno != ENXIO;
    const bool terminal = isatty(fd) == 1;
    close(fd);
    return terminal;
}

}  // namespace

bool PlaceLink(const std::string &linkPath, const std::string &target, bool replaceLive,
               std::string *why) {
    struct stat existing {};
    if (lstat(linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            if (why != nullptr) *why = linkPath + " exists and is not a symbolic link";
            return false;
        }
        if (!replaceLive && LeadsToLiveTerminal(linkPath)) {
            if (why != nullptr)
                *why = linkPath +
                       " links to a terminal in use (another simulator?); --force "
                       "replaces it";
            return false;
        }
        unlink(linkPath.c_str());
    }
    if (symlink(target.c_str(), linkPath.c_str()) == 0) return true;
    if (why != nullptr) *why = linkPath + ": " + std::strerror(errno);
    return false;
}

void RemoveLink(const std::string &linkPath, const std::string &target) {
    char points[4096] = {};
    const ssize_t n = readlink(linkPath.c_str(), points, sizeof points - 1);
    if (n > 0 && target == std::string(points, static_cast<std::size_t>(n)))
        unlink(linkPath.c_str());
}

}  // namespace krt::sim
