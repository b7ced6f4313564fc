// SPDX-License-Identifier: MIT
// A target that stops short of its code, as the transfer target once did (its reply lay on
// the line before the command's purge): its replay must fail, or an inert target would pass.
#include <cstddef>
#include <cstdint>

#include "fuzz_goal.h"

namespace {

krt::fuzz::Goal never("code behind a check no input passes");

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Every input stops here, whatever it holds.
    never.Reached(size > 0 && data[0] == 0xEF && size > 1000000);
    return 0;
}
