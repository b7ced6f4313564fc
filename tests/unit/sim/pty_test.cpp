// SPDX-License-Identifier: MIT
// The simulator's links: it replaces only what it left itself.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pty.h"

namespace krt::sim {
namespace {

namespace fs = std::filesystem;

// Gives each test a scratch directory for its links. The process id in its name keeps test
// processes running at the same time apart.
class SimLinks : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("krt-sim-links-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string At(const char *name) const { return (dir_ / name).string(); }

    fs::path dir_;
};

TEST_F(SimLinks, PlaceReplacesAnOldLinkButNothingElse) {
    const std::string regular = At("regular");
    std::ofstream(regular) << "keep";
    EXPECT_FALSE(PlaceLink(regular, "/dev/null"));
    // symlink_status looks at the entry itself, so a link put in place of the file could not pass
    // for one.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(regular)));

    const std::string link = At("link");
    // Neither target has to exist, as only the text of the link is read back.
    ASSERT_TRUE(PlaceLink(link, "/dev/pts/old"));
    ASSERT_TRUE(PlaceLink(link, "/dev/pts/new"));
    EXPECT_EQ(fs::read_symlink(link), "/dev/pts/new");
}

TEST_F(SimLinks, RemoveOnlyWhileTheLinkIsOurs) {
    const std::string link = At("link");
    ASSERT_TRUE(PlaceLink(link, "/dev/pts/theirs"));
    // The link points elsewhere, so this call must leave it. Only the next one names its actual
    // target.
    RemoveLink(link, "/dev/pts/ours");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    RemoveLink(link, "/dev/pts/theirs");
    // Asking about the target would report a dangling link as missing even if it were still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST(SimPty, RawPairCarriesBytesBothWays) {
    int master = -1, slave = -1;
    std::string path;
    ASSERT_TRUE(OpenRawPty(0, master, slave, path));
    const char out[3] = {'\r', '\n', 0x03};  // untouched in raw mode: no CR/LF mapping, no signal
    ASSERT_EQ(write(slave, out, 3), 3);
    char in[3] = {};
    ASSERT_EQ(read(master, in, 3), 3);
    // The arrays have no terminating zero, so the length is given.
    EXPECT_EQ(std::string(in, 3), std::string(out, 3));
    close(slave);
    close(master);
}

}  // namespace
}  // namespace krt::sim
