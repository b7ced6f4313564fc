// SPDX-License-Identifier: MIT
// The simulator under wine: the Linux krt-sim program, started by the test fixture of this
// test program (each has its own simulator and ports), serves the module on a pseudo-terminal
// that the wine prefix names COM<KRT_SIM_PORT>, and listens on a second one,
// COM<KRT_CONTROL_PORT>, for the text commands of its control line (sim/control.h). The library
// reaches the module through the real Win32 serial API; this harness reaches the control line with
// plain Win32 calls. Every Start() resets the simulator, so that each test meets a new module.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "sim_harness.h"

#ifndef KRT_SIM_PORT
#error "KRT_SIM_PORT: the COM port of the simulated module"
#endif
#ifndef KRT_CONTROL_PORT
#error "KRT_CONTROL_PORT: the COM port of the simulator's control line"
#endif

namespace krt::test {
namespace {

// Long enough for a reset, which stops one simulator and starts another.
inline constexpr DWORD kReplyWaitMs = 10000;

std::string Hex(const std::vector<std::uint8_t> &bytes) {
    std::string text;
    char pair[3];
    for (const std::uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", b);
        text += pair;
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> Unhex(const std::string &text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &value) != 1) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

// The fault notation of krt-sim.
std::string FaultText(const sim::Fault &fault) {
    using Kind = sim::Fault::Kind;
    switch (fault.kind) {
        case Kind::Silence:
            return "silence";
        case Kind::StrayBytes:
            return "stray:" + Hex(fault.bytes);
        case Kind::BadChecksum:
            return "checksum";
        case Kind::Stall:
            return "stall:" + std::to_string(fault.count);
        case Kind::OverLong:
            return "overlong";
        case Kind::Late:
            return "late:" + std::to_string(fault.delayMs);
        case Kind::Vanish:
            return "vanish:" + std::to_string(fault.delayMs);
        case Kind::WrongPid:
            return "pid:" + Hex({fault.pid});
        case Kind::DataSilence:
            return "data-silence:" + std::to_string(fault.count);
        case Kind::DataBadChecksum:
            return "data-checksum:" + std::to_string(fault.count);
        case Kind::DataAck:
            return "data-ack:" + std::to_string(fault.count) +
                   (fault.bytes.empty() ? "" : ":" + Hex(fault.bytes));
        case Kind::DataOverLong:
            return "data-overlong:" + std::to_string(fault.count);
    }
    return "unknown";
}

// The control line: one command out, one reply line back.
class ControlLine {
public:
    ~ControlLine() {
        if (port_ != INVALID_HANDLE_VALUE) CloseHandle(port_);
    }

    bool Open() {
        const std::string name = "\\\\.\\COM" + std::to_string(KRT_CONTROL_PORT);
        port_ = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
        if (port_ == INVALID_HANDLE_VALUE) return false;
        // A read returns as soon as bytes are there, or after 50 ms without any.
        COMMTIMEOUTS timeouts{};
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
        timeouts.ReadTotalTimeoutConstant = 50;
        timeouts.WriteTotalTimeoutConstant = 1000;
        return SetCommTimeouts(port_, &timeouts) != FALSE;
    }

    // The reply to `command` without its line end, or nothing when none came in time.
    std::optional<std::string> Ask(const std::string &command) {
        PurgeComm(port_, PURGE_RXCLEAR);  // what a late reply to an earlier command left
        const std::string line = command + "\n";
        DWORD written = 0;
        if (WriteFile(port_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) ==
                FALSE ||
            written != line.size())
            return std::nullopt;
        std::string reply;
        const DWORD start = GetTickCount();
        while (GetTickCount() - start < kReplyWaitMs) {
            char buffer[4096];
            DWORD read = 0;
            if (ReadFile(port_, buffer, sizeof buffer, &read, nullptr) == FALSE)
                return std::nullopt;
            reply.append(buffer, read);
            const std::size_t end = reply.find('\n');
            if (end != std::string::npos) {
                reply.resize(end);
                if (!reply.empty() && reply.back() == '\r') reply.pop_back();
                return reply;
            }
        }
        return std::nullopt;
    }

private:
    HANDLE port_ = INVALID_HANDLE_VALUE;
};

class WineSim final : public SimHarness {
public:
    bool Start(const SimSettings &settings) {
        if (!control_.Open()) {
            std::fprintf(stderr,
                         "sim harness: no control line on COM%d; is krt-sim running (the "
                         "test fixture starts it)?\n",
                         KRT_CONTROL_PORT);
            return false;
        }
        char fixed[128];
        std::snprintf(fixed, sizeof fixed,
                      "reset password=%02X%02X%02X%02X code-set=%s finger=%d pace=%d pages=%d",
                      settings.password[0], settings.password[1], settings.password[2],
                      settings.password[3], settings.plus30 ? "plus30" : "base", settings.finger,
                      settings.pace ? 1 : 0, settings.pages);
        std::string command = fixed;
        // krt-sim keeps the file in its own working directory, a scratch directory of the
        // build.
        if (!settings.store.empty())
            command += " store=krt-sim-store-" + settings.store +
                       (settings.freshStore ? " fresh-store=1" : "");
        const std::optional<std::string> reply = control_.Ask(command);
        if (reply != "ok") {
            std::fprintf(stderr, "sim harness: %s -> %s\n", command.c_str(),
                         reply ? reply->c_str() : "(no reply)");
            return false;
        }
        return true;
    }

    int ComPort() const override { return KRT_SIM_PORT; }
    // Wine enforces share modes on files only: a COM port opens twice.
    bool PortsAreExclusive() const override { return false; }

    void InjectFault(const sim::Fault &fault) override { Command("fault " + FaultText(fault)); }
    void SetPersistentFault(const sim::Fault &fault) override {
        Command("fault-all " + FaultText(fault));
    }
    void ClearFaults() override { Command("clear-faults"); }
    void SetFinger(int finger) override { Command("finger " + std::to_string(finger)); }
    void ClearRecords() override { Command("clear-records"); }

    std::vector<std::uint8_t> RawReceived() override {
        const std::optional<std::string> reply = control_.Ask("raw");
        if (reply == "ok") return {};
        if (reply && reply->rfind("ok ", 0) == 0) {
            if (auto bytes = Unhex(reply->substr(3))) return *bytes;
        }
        ADD_FAILURE() << "sim control: raw -> " << reply.value_or("(no reply)");
        return {};
    }

    std::vector<double> IdleGapsMs() override {
        const std::optional<std::string> reply = control_.Ask("gaps");
        std::vector<double> ms;
        if (reply == "ok") return ms;
        if (!reply || reply->rfind("ok ", 0) != 0) {
            ADD_FAILURE() << "sim control: gaps -> " << reply.value_or("(no reply)");
            return ms;
        }
        const std::string list = reply->substr(3);
        for (std::size_t at = 0; at < list.size();) {
            const std::size_t comma = std::min(list.find(',', at), list.size());
            ms.push_back(std::strtod(list.substr(at, comma - at).c_str(), nullptr) / 1000.0);
            at = comma + 1;
        }
        return ms;
    }

private:
    void Command(const std::string &command) {
        const std::optional<std::string> reply = control_.Ask(command);
        if (reply != "ok")
            ADD_FAILURE() << "sim control: " << command << " -> " << reply.value_or("(no reply)");
    }

    ControlLine control_;
};

}  // namespace

std::unique_ptr<SimHarness> SimHarness::Start(const SimSettings &settings) {
    auto sim = std::make_unique<WineSim>();
    if (!sim->Start(settings)) return nullptr;
    return sim;
}

}  // namespace krt::test
