// SPDX-License-Identifier: MIT
// The simulator's template library file under the paths and failures a careless set-up gives
// it: things that are not files, files that are too large, and writes that fail. None of them
// may block, destroy what was there, leave a temporary behind or make the module's answers
// differ from what the file holds.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "module.h"
#include "template_store.h"

namespace krt::sim {
namespace {

namespace fs = std::filesystem;

// Writes beyond `bytes` fail (EFBIG) while it lives, as on a full disk; SIGXFSZ is ignored.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~ScopedFileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }
    ScopedFileSizeLimit(const ScopedFileSizeLimit &) = delete;
    ScopedFileSizeLimit &operator=(const ScopedFileSizeLimit &) = delete;

private:
    rlimit old_{};
    void (*oldHandler_)(int) = SIG_DFL;
};

class SimStoreSafety : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("krt-sim-store-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "library").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string Contents() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    // Everything in the scratch directory but the library itself.
    std::vector<std::string> Others() const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(dir_))
            if (entry.path().string() != path_) names.push_back(entry.path().filename().string());
        return names;
    }

    static Features Template(std::uint8_t fill) { return Features(kFeatureBytes, fill); }

    fs::path dir_;
    std::string path_;
};

TEST_F(SimStoreSafety, WhatIsNotARegularFileOfLibrarySizeIsRefusedAndLeftAlone) {
    constexpr int kPages = 10;
    constexpr std::uintmax_t kLargest = 20 + kPages * (4 + kFeatureBytes);
    struct Case {
        const char *name;
        std::function<std::string(const std::string &)> make;  // gives the path to attach
        const char *reason;
    };
    const Case cases[] = {
        {"directory",
         [](const std::string &p) {
             fs::create_directory(p);
             return p;
         },
         "directory"},
        {"FIFO",
         [](const std::string &p) {
             mkfifo(p.c_str(), 0600);
             return p;
         },
         "not a regular file"},
        {"device", [](const std::string &) { return std::string("/dev/zero"); },
         "not a regular file"},
        {"one byte too large",
         [](const std::string &p) {
             std::ofstream(p, std::ios::binary) << "KRTSIMLB";
             fs::resize_file(p, kLargest + 1);
             return p;
         },
         "too large"},
    };
    for (const Case &c : cases) {
        fs::remove_all(path_);
        const std::string path = c.make(path_);
        const auto before = fs::status(path).type();
        const auto sizeBefore = fs::is_regular_file(path) ? fs::file_size(path) : 0;

        TemplateStore store(kPages);
        std::string error;
        EXPECT_FALSE(store.Attach(path, &error)) << c.name;
        EXPECT_NE(error.find(path), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        EXPECT_TRUE(store.Store(1, Template(1)));  // in memory only, the file untouched
        EXPECT_EQ(fs::status(path).type(), before) << c.name;
        if (sizeBefore != 0) {
            EXPECT_EQ(fs::file_size(path), sizeBefore) << c.name;
        }
        EXPECT_TRUE(Others().empty()) << c.name;
    }
}

TEST_F(SimStoreSafety, AFullLibraryOfEveryPageIsRead) {
    constexpr int kPages = 3;
    {
        TemplateStore store(kPages);
        ASSERT_TRUE(store.Attach(path_, nullptr));
        for (int page = 0; page < kPages; ++page)
            ASSERT_TRUE(store.Store(page, Template(static_cast<std::uint8_t>(page))));
    }
    TemplateStore again(kPages);
    std::string error;
    ASSERT_TRUE(again.Attach(path_, &error)) << error;
    EXPECT_EQ(again.Count(), kPages);
}

TEST_F(SimStoreSafety, AFailedWriteLeavesTheLibraryAsItWas) {
    TemplateStore store(10);
    ASSERT_TRUE(store.Attach(path_, nullptr));
    ASSERT_TRUE(store.Store(1, Template(1)));
    const std::string saved = Contents();

    // The temporary cannot be written in full: it is removed, the library stays.
    {
        ScopedFileSizeLimit limit(16);
        EXPECT_FALSE(store.Store(2, Template(2)));
        EXPECT_FALSE(store.Delete(1, 1));
        EXPECT_FALSE(store.Clear());
    }
    EXPECT_FALSE(store.Has(2));
    EXPECT_TRUE(store.Has(1));
    EXPECT_EQ(Contents(), saved);
    EXPECT_TRUE(Others().empty());

    // The temporary is written but cannot replace the library: it is removed again.
    fs::remove(path_);
    fs::create_directory(path_);
    EXPECT_FALSE(store.Store(3, Template(3)));
    EXPECT_FALSE(store.Has(3));
    EXPECT_TRUE(Others().empty());
    fs::remove(path_);

    // Once the file can be written again, changes hold.
    EXPECT_TRUE(store.Store(3, Template(3)));
    EXPECT_TRUE(store.Has(3));
    EXPECT_TRUE(Others().empty());
}

// Whatever stands at the names of temporaries is never opened, followed or replaced, and a
// FIFO there never holds the writer up.
TEST_F(SimStoreSafety, NothingAtATemporaryNameIsFollowedOrOpened) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "root:x:0:0";
    std::vector<std::string> names = {path_ + ".tmp"};
    for (int i = 0; i < 8; ++i)
        names.push_back(path_ + ".tmp-" + std::to_string(getpid()) + "-" + std::to_string(i));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i % 2 == 0)
            fs::create_symlink(victim, names[i]);
        else
            ASSERT_EQ(mkfifo(names[i].c_str(), 0600), 0);
    }
    TemplateStore store(10);
    ASSERT_TRUE(store.Attach(path_, nullptr));
    ASSERT_TRUE(store.Store(1, Template(1)));
    ASSERT_TRUE(store.Store(2, Template(2)));

    std::ifstream in(victim);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "root:x:0:0");
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto type = fs::symlink_status(names[i]).type();
        EXPECT_EQ(type, i % 2 == 0 ? fs::file_type::symlink : fs::file_type::fifo) << names[i];
    }
    TemplateStore again(10);
    ASSERT_TRUE(again.Attach(path_, nullptr));
    EXPECT_EQ(again.Count(), 2);
}

TEST_F(SimStoreSafety, ALinkedLibraryIsWrittenThroughTheLinkWhichStays) {
    const fs::path real = dir_ / "real";
    fs::create_symlink("real", path_);  // relative, as users make them
    {
        TemplateStore store(10);
        std::string error;
        ASSERT_TRUE(store.Attach(path_, &error)) << error;
        // A dangling link: nothing is created or removed until the first change.
        EXPECT_FALSE(fs::exists(real));
        EXPECT_TRUE(fs::is_symlink(path_));
        ASSERT_TRUE(store.Store(4, Template(4)));
    }
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_TRUE(fs::is_regular_file(real));
    {
        TemplateStore store(10);
        ASSERT_TRUE(store.Attach(path_, nullptr));
        EXPECT_TRUE(store.Has(4));
        ASSERT_TRUE(store.Store(5, Template(5)));
    }
    EXPECT_TRUE(fs::is_symlink(path_));
    TemplateStore again(10);
    ASSERT_TRUE(again.Attach(real.string(), nullptr));
    EXPECT_EQ(again.Count(), 2);
    for (const auto &entry : fs::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "real" || name == "library") << name;
    }
}

TEST_F(SimStoreSafety, AMissingLibraryIsNotCreatedBeforeTheFirstChange) {
    TemplateStore store(10);
    ASSERT_TRUE(store.Attach(path_, nullptr));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
    EXPECT_TRUE(Others().empty());

    // A link that never ends is refused, and left.
    fs::remove(path_);
    fs::create_symlink("library", path_);
    TemplateStore looped(10);
    std::string error;
    EXPECT_FALSE(looped.Attach(path_, &error));
    EXPECT_NE(error.find("symbolic links"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_symlink(path_));
}

TEST_F(SimStoreSafety, TheModuleAnswersAFlashErrorAndKeepsItsLibrary) {
    ModuleOptions options;
    options.storePath = path_;
    Module module(options);
    ASSERT_TRUE(module.storeError().empty()) << module.storeError();
    auto send = [&module](std::vector<std::uint8_t> payload) {
        Frame frame;
        frame.pid = 0x01;
        frame.payload = std::move(payload);
        const auto replies = module.Handle(frame);
        return replies.size() == 1 && replies[0].size() > 9 ? replies[0][9] : -1;
    };
    ASSERT_EQ(send({0x01}), kOk);           // capture
    ASSERT_EQ(send({0x02, 1}), kOk);        // features into buffer 1
    ASSERT_EQ(send({0x06, 1, 0, 4}), kOk);  // stored in page 4

    {
        ScopedFileSizeLimit limit(16);
        EXPECT_EQ(send({0x06, 1, 0, 5}), kFlashError);
        EXPECT_EQ(send({0x0C, 0, 4, 0, 1}), kFlashError);  // delete page 4
        EXPECT_EQ(send({0x0D}), kFlashError);              // empty
    }
    EXPECT_EQ(module.store().Count(), 1);
    EXPECT_TRUE(module.store().Has(4));
}

}  // namespace
}  // namespace krt::sim
