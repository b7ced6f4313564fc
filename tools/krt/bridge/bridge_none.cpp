// SPDX-License-Identifier: MIT
// bridge, in a build without libmosquitto (the Windows builds: Debian has no MQTT client
// library for them): the command exists and says where a bridge runs, so that scripts and
// help texts are the same in every build.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>
#include <vector>

#include "../commands.h"

namespace krt::cli {

void AddBridge(CLI::App &app, const Globals &, Action &action) {
    CLI::App *sub = app.add_subcommand(
        "bridge", "serve modules to an MQTT broker: events, commands, Home Assistant discovery");
    // Every option of the full command is taken and ignored, so that a command line meant
    // for a full build gets the message below.
    auto text = std::make_shared<std::string>();
    auto many = std::make_shared<std::vector<std::string>>();
    auto flag = std::make_shared<bool>(false);
    for (const char *name :
         {"--config", "--broker", "--username", "--password-file", "--tls-ca", "--tls-cert",
          "--tls-key", "--prefix", "--discovery-prefix", "--id", "--queue"})
        sub->add_option(name, *text);
    sub->add_option("--module", *many);
    sub->add_flag("--no-discovery", *flag);
    sub->callback([&action, text, many, flag] {
        action = [] {
            Outcome out;
            out.json.Add("command", "bridge");
            out.status = kExitUsage;
            out.message =
                L("this build of krt has no MQTT bridge (built without libmosquitto): "
                  "run krt bridge on a Linux host, which reaches modules on its own "
                  "serial ports or over tcp:// and rfc2217://",
                  "此版本的 krt 没有 MQTT 桥（构建时缺少 libmosquitto）：请在 Linux "
                  "主机上运行 krt bridge，它可通过本机串口或 tcp://、rfc2217:// 访问模块");
            return out;
        };
    });
}

}  // namespace krt::cli
