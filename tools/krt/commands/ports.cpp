// SPDX-License-Identifier: MIT
// The search for a module on the serial ports, for commands given no port, and `krt ports`,
// which lists the ports with what answered on each.
#include <CLI/CLI.hpp>

#include <memory>

#include "commands.h"
#include "system/system.h"

namespace krt::cli {
namespace {

// The rates modules are met at: the factory's, then the fastest.
inline constexpr int kUsualRates[] = {6, 12};
// The library's COM slot the search maps each port to.
inline constexpr int kSearchSlot = 16;

std::vector<int> SearchRates(const LinkOptions &options) {
    if (options.baud > 0) return {options.baud};
    return {std::begin(kUsualRates), std::end(kUsualRates)};
}

std::string RateText(int baud) {
    return std::to_string(baud * 9600);
}

}  // namespace

PortAnswer TryPort(const sys::SerialPort &port, const LinkOptions &options) {
    PortAnswer answer;
    answer.port = port;
    std::array<unsigned char, 4> password{0, 0, 0, 0};
    if (!options.passwords.empty()) ParsePassword(options.passwords.front(), password);
    if (KRTSetComPortName(kSearchSlot, port.OpenName().c_str()) != KRT_OK) {
        answer.kind = PortAnswer::kUnusable;
        answer.reason = L("the name is too long", "名称太长");
        return answer;
    }
    KRTSetOpenPassword(password.data());
    for (int rate : SearchRates(options)) {
        if (sys::Interrupted()) break;
        DeviceHandle *handle = nullptr;
        const std::uint64_t start = sys::NowMs();
        const int r =
            KRTOpenDeviceEx(&handle, DEVICE_COM, kSearchSlot, rate, options.packetSize, 0);
        const std::uint64_t took = sys::NowMs() - start;
        answer.baud = rate;
        if (r == KRT_OK) {
            // The password check tells the code set: its first byte comes back as the offset.
            answer.kind = PortAnswer::kModule;
            answer.codeOffset =
                KRTVfyPwd(handle, kDefaultAddress, password.data()) == KRT_OK ? password[0] : 0;
            KRTCloseDeviceEx(handle);
            return answer;
        }
        if (handle != nullptr) KRTCloseDeviceEx(handle);
        if (r == KRT_ERR_SEND) {
            PortTarget target;
            target.path = port.path;
            answer.kind = PortAnswer::kUnusable;
            answer.reason = OpenFailureMessage(target, r);
            return answer;
        }
        if (r == 19 || (r == KRT_ERR_RECEIVE && took < kAnsweredWithinMs)) {
            answer.kind = PortAnswer::kRefused;
            return answer;
        }
    }
    answer.kind = PortAnswer::kSilent;
    return answer;
}

bool FindModule(const LinkOptions &options, LinkOptions &found, Outcome &outcome) {
    const std::vector<sys::SerialPort> ports = sys::SerialPorts();
    const Globals &g = TheGlobals();
    std::string tried;
    for (const auto &port : ports) {
        Tell(g, Sub(L("looking for the module on {0} ...", "在 {0} 上查找模块……"), {port.path}));
        const PortAnswer answer = TryPort(port, options);
        if (sys::Interrupted()) break;
        if (answer.kind == PortAnswer::kModule || answer.kind == PortAnswer::kRefused) {
            Tell(g, Sub(L("found a module on {0} at {1} baud", "在 {0} 找到模块，波特率 {1}"),
                        {port.path, RateText(answer.baud)}));
            found = options;
            found.port = port.path;
            found.baud = answer.baud;
            return true;
        }
        tried += (tried.empty() ? "" : ", ") + port.path;
    }
    outcome.status = sys::Interrupted() ? kExitInterrupted : kExitNoModule;
    outcome.message =
        sys::Interrupted() ? std::string(L("interrupted", "已中断"))
        : ports.empty()
            ? std::string(L("no port given and no serial port found: plug the module in, or "
                            "give --port (COM3, /dev/ttyUSB0) or KRT_PORT",
                            "未指定端口，也没有找到串口：请插好模块，或用 --port（COM3、"
                            "/dev/ttyUSB0）或 KRT_PORT 指定"))
            : Sub(L("no port given and no module answered on {0}: give --port or KRT_PORT "
                    "(krt ports lists the ports)",
                    "未指定端口，{0} 上都没有模块应答：请用 --port 或 KRT_PORT 指定"
                    "（krt ports 可列出端口）"),
                  {tried});
    return false;
}

namespace {

struct PortsOptions {
    LinkOptions link;
};

Outcome RunPorts(const Globals &g, const PortsOptions &o) {
    Outcome out;
    out.json.Add("command", "ports");
    const std::vector<sys::SerialPort> ports = sys::SerialPorts();
    std::vector<Json> listed;
    std::string lines;
    int modules = 0;
    for (const auto &port : ports) {
        Tell(g, Sub(L("trying {0} ...", "尝试 {0} ……"), {port.path}));
        const PortAnswer a = TryPort(port, o.link);
        if (sys::Interrupted()) break;
        Json j;
        j.Add("port", port.path);
        if (!port.description.empty()) j.Add("name", port.description);
        std::string what;
        switch (a.kind) {
            case PortAnswer::kModule:
                ++modules;
                j.Add("answer", "module").Add("baud", a.baud).Add("bps", a.baud * 9600);
                j.Add("code_set", a.codeOffset == 0 ? "base" : "plus30");
                what = Sub(L("a module at {0} baud, code set {1}", "模块，波特率 {0}，指令集 {1}"),
                           {RateText(a.baud), a.codeOffset == 0 ? "base" : "plus30"});
                break;
            case PortAnswer::kRefused:
                ++modules;
                j.Add("answer", "refused").Add("baud", a.baud).Add("bps", a.baud * 9600);
                what = Sub(L("a module at {0} baud that refuses the password (--password)",
                             "模块，波特率 {0}，但不接受口令（--password）"),
                           {RateText(a.baud)});
                break;
            case PortAnswer::kSilent:
                j.Add("answer", "none");
                what = L("no answer", "无应答");
                break;
            case PortAnswer::kUnusable:
                j.Add("answer", "unusable").Add("reason", a.reason);
                what = a.reason;
                break;
        }
        listed.push_back(j);
        lines += (lines.empty() ? "" : "\n") + port.path +
                 (port.description.empty() ? "" : " (" + port.description + ")") + ": " + what;
    }
    out.json.Add("ports", listed).Add("modules", modules);
    if (ports.empty()) {
        out.status = kExitNoModule;
        out.message = L("no serial port found", "没有找到串口");
        return out;
    }
    out.status = modules > 0 ? kExitOk : kExitNoModule;
    out.message = lines;
    if (modules == 0)
        out.message +=
            "\n" + std::string(L("no module answered on any port", "所有端口上都没有模块应答"));
    return out;
}

}  // namespace

void AddPorts(CLI::App &app, const Globals &globals, Action &action) {
    auto o = std::make_shared<PortsOptions>();
    CLI::App *p = app.add_subcommand(
        "ports", "list the serial ports a module may be on, with what answered on each");
    p->add_option("--baud", o->link.baud,
                  "the rate to try (default: 57600 and 115200), bits per second or 1..12")
        ->envname("KRT_BAUD")
        ->transform(BaudRate());
    p->add_option("--password", o->link.passwords, "module password, 8 hexadecimal digits")
        ->envname("KRT_PASSWORD");
    p->callback(
        [&action, &globals, o] { action = [&globals, o] { return RunPorts(globals, *o); }; });
}

}  // namespace krt::cli
