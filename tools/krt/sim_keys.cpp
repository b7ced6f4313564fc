// SPDX-License-Identifier: MIT
// The keys of `krt sim`, alike on every system: each becomes a command of the simulator's
// control line.
#include <cstdlib>
#include <sstream>

#include "sim_session.h"

namespace krt::cli {

const char *SimKeyHelp() {
    return L(
        "keys: 1-9 place finger N on the sensor, 0 lift it, l list the templates, "
        "h this help, q quit",
        "按键：1-9 放上手指 N，0 抬起手指，l 列出模板，h 帮助，q 退出");
}

bool SimKey(const Globals &g, const ControlAsk &ask, const std::string &key) {
    std::string command;
    std::string said;
    if (key.size() == 1 && key[0] >= '1' && key[0] <= '9') {
        command = "finger " + key;
        said = Sub(L("finger {0} on the sensor", "手指 {0} 已放在传感器上"), {key});
    } else if (key.rfind("finger ", 0) == 0 || key.rfind("place ", 0) == 0) {
        const std::string n = key.substr(key.find(' ') + 1);
        command = "finger " + n;
        said = n == "0" ? std::string(L("the finger is lifted", "手指已抬起"))
                        : Sub(L("finger {0} on the sensor", "手指 {0} 已放在传感器上"), {n});
    } else if (key == "0" || key == "lift") {
        command = "finger 0";
        said = L("the finger is lifted", "手指已抬起");
    } else if (key == "l" || key == "list") {
        command = "pages";
    } else if (key == "q" || key == "quit") {
        return false;
    } else if (key == "h" || key == "?" || key == "help") {
        Tell(g, SimKeyHelp());
        return true;
    } else {
        if (!key.empty() && key != "\n")
            Tell(g, Sub(L("unknown key '{0}' ({1})", "未知按键“{0}”（{1}）"), {key, SimKeyHelp()}));
        return true;
    }
    std::string reply;
    if (!ask(command, reply)) {
        Warn(reply);
        return true;
    }
    if (command == "pages") {
        std::vector<int> pages;
        std::istringstream in(reply);
        for (std::string page; std::getline(in, page, ',');)
            pages.push_back(std::atoi(page.c_str()));
        said = pages.empty() ? std::string(L("the library is empty", "指纹库为空"))
                             : Sub(L("{0} {1} on pages {2}", "{0} 个模板，页 {2}"),
                                   {std::to_string(pages.size()), TemplateWord(pages.size()),
                                    PageRanges(pages)});
    }
    Tell(g, said);
    return true;
}

}  // namespace krt::cli
