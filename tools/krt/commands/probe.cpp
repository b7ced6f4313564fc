// SPDX-License-Identifier: MIT
// probe: finds the module's baud rate, code set and password by trying them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>

#include "commands.h"
#include "system/system.h"

namespace krt::cli {
namespace {

// The rates in the order they are met: the factory rate first, then the fastest, then the
// classic ones, the rest last.
inline constexpr int kRateOrder[] = {6, 12, 1, 2, 4, 3, 8, 5, 9, 10, 11, 7};

struct ProbeOptions {
    LinkOptions link;
    std::vector<int> bauds;  // tried first
};

std::vector<int> RateCandidates(const std::vector<int> &given) {
    std::vector<int> rates = given;
    for (int rate : kRateOrder)
        if (std::find(rates.begin(), rates.end(), rate) == rates.end()) rates.push_back(rate);
    return rates;
}

Outcome Found(Session &session, const PortTarget &target, int baud, const std::string &password,
              int tries, std::uint64_t elapsedMs) {
    Outcome out;
    out.json.Add("command", "probe");
    int count = 0;
    if (const int r = KRTTemplateNum(session.handle(), session.address(), &count); r != KRT_OK) {
        Fail(out, r,
             L("the module answers but cannot count its templates", "模块有应答但无法读取模板数"));
        return out;
    }
    std::vector<int> used;
    int capacity = 0;
    if (!session.UsedPages(used, capacity, out) || !session.LibrarySize(capacity, out)) return out;
    const char *set = session.codeOffset() == 0 ? "base" : "plus30";
    out.json.Add("found", true)
        .Add("port", target.path)
        .Add("baud", baud)
        .Add("bps", baud * 9600)
        .Add("code_set", set)
        .Add("password", password)
        .Add("templates", count)
        .Add("capacity", capacity)
        .Add("pages", used)
        .Add("tries", tries)
        .Add("elapsed_ms", static_cast<long long>(elapsedMs));
    const std::string where =
        target.deviceType == DEVICE_COM
            ? Sub(L("{0} at {1} baud (--baud {2})", "{0}，波特率 {1}（--baud {2}）"),
                  {target.path, std::to_string(baud * 9600), std::to_string(baud)})
            : target.path;
    out.message = Sub(L("module found on {0}\ncode set: {1}\npassword: {2}\n"
                        "templates: {3} of {4}\nused pages: {5}",
                        "在 {0} 找到模块\n指令集：{1}\n口令：{2}\n模板：{3} / {4}\n已用页：{5}"),
                      {where, set, password, std::to_string(count), std::to_string(capacity),
                       used.empty() ? std::string("-") : PageRanges(used)});
    return out;
}

Outcome RunProbe(const Globals &g, const ProbeOptions &o) {
    Outcome out;
    out.json.Add("command", "probe");
    out.status = kExitUsage;
    std::uint32_t address = kDefaultAddress;
    if (!ParseAddress(o.link.address, address)) {
        out.message = L("bad address: 8 hexadecimal digits", "地址有误：应为 8 位十六进制数");
        return out;
    }
    std::vector<std::string> passwords = o.link.passwords;
    if (passwords.empty()) passwords.push_back("00000000");
    std::vector<std::array<unsigned char, 4>> keys;
    for (const auto &hex : passwords) {
        std::array<unsigned char, 4> key{};
        if (!ParsePassword(hex, key)) {
            out.message = Sub(
                L("bad password {0}: 8 hexadecimal digits", "口令 {0} 有误：应为 8 位十六进制数"),
                {hex});
            return out;
        }
        keys.push_back(key);
    }
    LinkOptions link = o.link;
    std::vector<int> bauds = o.bauds;
    if (link.link == "com" && link.port.empty()) {
        // No port given: the port where a module answers at a usual rate, that rate first.
        LinkOptions search = link;
        search.baud = bauds.empty() ? 0 : bauds.front();
        if (!FindModule(search, link, out)) return out;
        bauds.insert(bauds.begin(), link.baud);
    }
    PortTarget target;
    if (!ResolveTarget(link, 16, target, out)) return out;
    const bool serial = target.deviceType == DEVICE_COM;
    const std::vector<int> rates = serial ? RateCandidates(bauds) : std::vector<int>{0};

    const std::uint64_t start = sys::NowMs();
    int tries = 0;
    for (int rate : rates) {
        if (serial)
            Tell(g,
                 Sub(L("trying {0} baud ...", "尝试波特率 {0} ……"), {std::to_string(rate * 9600)}));
        bool answered = false;
        for (std::size_t p = 0; p < keys.size(); ++p) {
            if (sys::Interrupted()) {
                out.status = kExitInterrupted;
                out.message = L("interrupted", "已中断");
                return out;
            }
            KRTSetOpenPassword(keys[p].data());
            DeviceHandle *handle = nullptr;
            const std::uint64_t t0 = sys::NowMs();
            const int r = KRTOpenDeviceEx(&handle, target.deviceType, target.comPort, rate,
                                          link.packetSize, link.index);
            const std::uint64_t took = sys::NowMs() - t0;
            ++tries;
            if (r == KRT_OK) {
                Session session;
                session.Adopt(handle, address, target, keys[p]);
                return Found(session, target, rate, passwords[p], tries, sys::NowMs() - start);
            }
            if (handle != nullptr) KRTCloseDeviceEx(handle);
            if (r == KRT_ERR_SEND) {
                // The port itself is the problem: no rate will help.
                out.status = kExitNoModule;
                out.message = OpenFailureMessage(target, r);
                return out;
            }
            answered = answered || r > 0 || (r == KRT_ERR_RECEIVE && took < kAnsweredWithinMs);
            // Silence for the first password means nothing listens at this rate.
            if (!answered) break;
        }
        if (answered) {
            out.status = kExitRefused;
            out.json.Add("found", true).Add("baud", rate).Add("port", target.path);
            out.message = Sub(L("a module answers on {0} at {1} baud but refuses every password "
                                "tried (--password A,B,...)",
                                "{0} 上的模块在波特率 {1} 有应答，但不接受所试的任何口令"
                                "（--password A,B,...）"),
                              {target.path, std::to_string(rate * 9600)});
            return out;
        }
    }
    out.status = kExitNoModule;
    out.json.Add("found", false)
        .Add("tries", tries)
        .Add("elapsed_ms", static_cast<long long>(sys::NowMs() - start));
    out.message = Sub(L("no module answered on {0} at any rate ({1} tries)",
                        "{0} 上在任何波特率下都没有模块应答（试了 {1} 次）"),
                      {target.path, std::to_string(tries)});
    return out;
}

}  // namespace

void AddProbe(CLI::App &app, const Globals &globals, Action &action) {
    auto o = std::make_shared<ProbeOptions>();
    CLI::App *p = app.add_subcommand(
        "probe", "find the module: baud rate, code set, password, templates and used pages");
    p->add_option("--port", o->link.port,
                  "serial port: COM3, 3, or a device path such as /dev/ttyUSB0 (default: search)")
        ->envname("KRT_PORT");
    p->add_option("--baud", o->bauds,
                  "rates to try first, 57600,115200 or multiples of 9600 (then all of them)")
        ->envname("KRT_BAUD")
        ->delimiter(',')
        ->transform(BaudRate());
    p->add_option("--password", o->link.passwords,
                  "passwords to try, 8 hexadecimal digits each, comma-separated (default 00000000)")
        ->envname("KRT_PASSWORD")
        ->delimiter(',');
    p->add_option("--address", o->link.address, "module address, 8 hexadecimal digits")
        ->capture_default_str();
    p->add_option("--link", o->link.link, "link: com, usb or udisk")
        ->check(CLI::IsMember({"com", "usb", "udisk"}))
        ->capture_default_str();
    p->add_option("--index", o->link.index, "usb, udisk: which module, counted from 0")
        ->check(CLI::NonNegativeNumber);
    p->add_option("--packet-size", o->link.packetSize, "data packets of 32 << N bytes, N = 0..3")
        ->check(CLI::Range(0, 3));
    p->callback(
        [&action, &globals, o] { action = [&globals, o] { return RunProbe(globals, *o); }; });
}

}  // namespace krt::cli
