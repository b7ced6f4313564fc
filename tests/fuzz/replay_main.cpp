// SPDX-License-Identifier: MIT
// Replays saved inputs through a fuzz target's entry point, so that the normal test run
// (any compiler, with the sanitizers of its build) checks every seed and every regression
// input of the target. Each argument is a file, or a directory whose regular files are
// replayed in name order. Fails when no input was found (an empty corpus is a mistake), when
// the target names no goal, or when a goal of the target was reached by no input
// (fuzz_goal.h): a replay that passes has shown that the corpus gets to the code it names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_goal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> Inputs(const fs::path &argument) {
    if (!fs::is_directory(argument)) return {argument};
    std::vector<fs::path> files;
    for (const auto &entry : fs::directory_iterator(argument))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

int main(int argc, char **argv) {
    int replayed = 0;
    for (int i = 1; i < argc; ++i) {
        for (const fs::path &path : Inputs(argv[i])) {
            std::ifstream file(path, std::ios::binary);
            if (!file) {
                std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
                return 1;
            }
            std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                            std::istreambuf_iterator<char>()};
            std::printf("%s (%zu bytes)\n", path.string().c_str(), bytes.size());
            std::fflush(stdout);
            // Never a null pointer, not even for an empty input.
            bytes.reserve(1);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    if (replayed == 0) return 1;
    const std::vector<krt::fuzz::Goal *> &goals = krt::fuzz::Goals();
    if (goals.empty()) {
        std::printf("the target names no goal: nothing shows what it reaches\n");
        return 1;
    }
    int missed = 0;
    for (const krt::fuzz::Goal *goal : goals) {
        std::printf("goal %-60s %llu\n", goal->name(),
                    static_cast<unsigned long long>(goal->hits()));
        if (goal->hits() == 0) ++missed;
    }
    if (missed > 0) std::printf("%d goals never reached\n", missed);
    return missed == 0 ? 0 : 1;
}
