// SPDX-License-Identifier: MIT
// Fuzzes the krt tool's reader of a tar archive (a backup uploaded to the console): the input
// is the archive. What it accepts must be safe to unpack anywhere (plain names that name no
// folder, drive or parent, each once, within the member limit, data within the input), and it
// must read back the same after the tool writes it again.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_goal.h"
#include "tar.h"

namespace {

krt::fuzz::Goal accepted("an archive accepted with members");
krt::fuzz::Goal refused("an archive refused with a reason");
inline constexpr std::size_t kMaxMembers = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<krt::cli::TarMember> members;
    std::string error;
    if (!krt::cli::ReadTar(data, size, kMaxMembers, members, error)) {
        if (error.empty()) __builtin_trap();
        refused.Reached();
        return 0;
    }
    accepted.Reached(!members.empty());
    if (members.size() > kMaxMembers) __builtin_trap();
    std::set<std::string> names;
    std::size_t bytes = 0;
    for (const auto &m : members) {
        if (m.name.empty() || m.name.size() > 100 || m.name == "." || m.name == ".." ||
            m.name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos ||
            !names.insert(m.name).second)
            __builtin_trap();
        bytes += m.data.size();
    }
    if (bytes > size) __builtin_trap();
    // Written again, the archive reads back to the same members.
    const std::vector<unsigned char> again = krt::cli::WriteTar(members);
    std::vector<krt::cli::TarMember> reread;
    if (!krt::cli::ReadTar(again.data(), again.size(), kMaxMembers, reread, error))
        __builtin_trap();
    if (reread.size() != members.size()) __builtin_trap();
    for (std::size_t i = 0; i < members.size(); ++i)
        if (reread[i].name != members[i].name || reread[i].data != members[i].data)
            __builtin_trap();
    return 0;
}
