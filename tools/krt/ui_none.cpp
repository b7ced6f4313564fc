// SPDX-License-Identifier: MIT
// ui, in a build without Boost.Beast or nlohmann-json: the command exists and says why it cannot
// run, so that scripts and help texts are the same in every build.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

#include "commands.h"

namespace krt::cli {

void AddUi(CLI::App &app, const Globals &, Action &action) {
    CLI::App *sub =
        app.add_subcommand("ui", "serve a web console for the module to a browser on this machine");
    // The console's options, taken and ignored, so that the message below is what a command
    // line meant for a full build gets.
    auto link = std::make_shared<LinkOptions>();
    auto listen = std::make_shared<std::string>();
    auto open = std::make_shared<bool>(false);
    auto timeout = std::make_shared<int>(0);
    auto check = std::make_shared<int>(0);
    link->AddTo(*sub);
    sub->add_option("--listen", *listen, "ADDRESS:PORT to serve on");
    sub->add_flag("--open", *open, "open the console in the default browser");
    sub->add_option("--timeout", *timeout, "seconds to wait for a finger");
    sub->add_option("--check", *check,
                    "seconds of quiet after which the console asks whether the module still "
                    "answers (0: only when an operation fails)");
    sub->callback([&action, link, listen, open, timeout, check] {
        action = [] {
            Outcome out;
            out.json.Add("command", "ui");
            out.status = kExitUsage;
            out.message = L("this build of krt has no web console (built without Boost.Beast)",
                            "此版本的 krt 没有网页控制台（构建时缺少 Boost.Beast）");
            return out;
        };
    });
}

}  // namespace krt::cli
