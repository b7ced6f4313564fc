// SPDX-License-Identifier: MIT
// ui, in a build without the HTTP server library: the command exists and says why it cannot
// run, so that scripts and help texts are the same in every build.
#include <CLI/CLI.hpp>

#include "commands.h"

namespace krt::cli {

void AddUi(CLI::App &app, const Globals &, Action &action) {
    CLI::App *sub =
        app.add_subcommand("ui", "serve a web console for the module to a browser on this machine");
    sub->allow_extras();
    sub->callback([&action] {
        action = [] {
            Outcome out;
            out.json.Add("command", "ui");
            out.status = kExitUsage;
            out.message = L("this build of krt has no web console (built without cpp-httplib)",
                            "此版本的 krt 没有网页控制台（构建时缺少 cpp-httplib）");
            return out;
        };
    });
}

}  // namespace krt::cli
