// SPDX-License-Identifier: MIT
#include "pty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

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

bool PlaceLink(const std::string &linkPath, const std::string &target) {
    struct stat existing {};
    if (lstat(linkPath.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) return false;
        unlink(linkPath.c_str());
    }
    return symlink(target.c_str(), linkPath.c_str()) == 0;
}

void RemoveLink(const std::string &linkPath, const std::string &target) {
    char points[4096] = {};
    const ssize_t n = readlink(linkPath.c_str(), points, sizeof points - 1);
    if (n > 0 && target == std::string(points, static_cast<std::size_t>(n)))
        unlink(linkPath.c_str());
}

}  // namespace krt::sim
