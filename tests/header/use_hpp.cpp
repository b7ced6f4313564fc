// SPDX-License-Identifier: MIT
// Compiled in C++17, C++20 and C++23 by the header checks: krt.hpp must give no warning in
// any of them (with std::span from C++20 on, the pointer and size forms before).
#include <krt.hpp>

int krt_hpp_check(krt::Module &module);

int krt_hpp_check(krt::Module &module) {
    std::uint8_t buffer[krt::kInfPageBytes] = {};
    int length = 0;
    std::error_code ec = module.up_char(1, buffer, sizeof buffer, length);
#if KRT_HPP_HAS_SPAN
    ec = module.read_inf_page(std::span<std::uint8_t>(buffer));
#endif
    if (ec == krt::errc::receive) return 1;
    krt::Module other = std::move(module);
    return other.is_open() ? 2 : 0;
}
