// SPDX-License-Identifier: MIT
// `krt sim` on Windows: krt-sim is started in the foreground and serves until it is ended.
#include "sim_session.h"
#include "system.h"

namespace krt::cli {

Outcome RunSimulatorSession(const Globals &, const std::string &program,
                            std::vector<std::string> args, const std::string &link) {
    Outcome out;
    out.json.Add("command", "sim");
    if (!link.empty()) {
        args.push_back("--link");
        args.push_back(link);
    }
    const int status = sys::RunProgram(program, args);
    out.status = status == 127 ? kExitFile : status;
    if (status == 127) out.message = Sub(L("cannot start {0}", "无法启动 {0}"), {program});
    return out;
}

}  // namespace krt::cli
