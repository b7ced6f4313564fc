// SPDX-License-Identifier: MIT
// `krt sim` on Windows: krt-sim is started in the foreground and serves a module over TCP on
// loopback (Windows has no pseudo-terminals); it prints the tcp:// port name to give --port or
// KRT_PORT, and serves until it is ended.
#include "sim_session.h"
#include "system.h"

namespace krt::cli {

Outcome RunSimulatorSession(const Globals &, const std::string &program,
                            std::vector<std::string> args, const std::string &link) {
    Outcome out;
    out.json.Add("command", "sim");
    if (!link.empty()) {
        out.status = kExitUsage;
        out.message =
            L("--link names a pseudo-terminal link, which Windows has not: the "
              "simulator serves a tcp:// port here",
              "--link 是伪终端的链接，Windows 上没有：这里模拟器通过 tcp:// 端口提供服务");
        return out;
    }
    args.push_back("--tcp");
    args.push_back("127.0.0.1:0");
    Warn(
        L("The simulator serves a module on the tcp:// port it prints below: give it to the "
          "other commands with --port, or set KRT_PORT to it. Ctrl-C ends it.",
          "模拟器在下面打印的 tcp:// 端口上提供模块：用 --port 传给其他命令，或设置 "
          "KRT_PORT。按 Ctrl-C 结束。"));
    const int status = sys::RunProgram(program, args);
    out.status = status == 127 ? kExitFile : status;
    if (status == 127) out.message = Sub(L("cannot start {0}", "无法启动 {0}"), {program});
    return out;
}

}  // namespace krt::cli
