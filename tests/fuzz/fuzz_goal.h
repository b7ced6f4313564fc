/* SPDX-License-Identifier: MIT */
// What a fuzz target must show it reaches. A target names the code it exists for as goals,
// each counted when an input got there (a data phase that delivered bytes, a parser that
// accepted a record); the replay of the corpus (replay_main.cpp) fails when a target names no
// goal or when any goal was never reached, so that a harness that stops short of the code it
// names, whatever the cause, fails the test run instead of passing in silence.
//
//   static krt::fuzz::Goal dataPhase("a serial upload delivered its data");
//   ...
//   dataPhase.Reached(result == 0 && length > 0);
#pragma once

#include <cstdint>
#include <vector>

namespace krt::fuzz {

class Goal;

// Every goal of the program, in the order of their construction.
inline std::vector<Goal *> &Goals() {
    static std::vector<Goal *> goals;
    return goals;
}

class Goal {
public:
    // Goals are objects of static storage duration, so the registry outlives every replay.
    explicit Goal(const char *name) : name_(name) { Goals().push_back(this); }
    Goal(const Goal &) = delete;
    Goal &operator=(const Goal &) = delete;

    void Reached(bool reached = true) {
        if (reached) ++hits_;
    }
    const char *name() const { return name_; }
    std::uint64_t hits() const { return hits_; }

private:
    const char *name_;
    std::uint64_t hits_ = 0;
};

}  // namespace krt::fuzz
