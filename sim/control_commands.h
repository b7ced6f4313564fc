/* SPDX-License-Identifier: MIT */
// The commands of the control line that act on a running simulator (control.h), alike for the
// pseudo-terminal server and the TCP server: finger, fault, fault-all, clear-faults, raw,
// pages, clear-records and ping. `reset`, which starts a new simulator, is the caller's.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "fault.h"
#include "module.h"
#include "parse.h"

namespace krt::sim {

// Longer command lines are cut here, and then refused as unknown.
inline constexpr std::size_t kMaxControlLine = 4096;

inline std::vector<std::string> ControlWords(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

inline std::string ControlHex(const std::vector<std::uint8_t> &bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        text.push_back(kDigits[b >> 4]);
        text.push_back(kDigits[b & 0x0F]);
    }
    return text;
}

// The reply to `line` (split into `words`, not empty), or "" when the command is none of
// these. `Server` has InjectFault, SetPersistentFault, ClearFaults, RawReceived,
// ClearRecords and WithModule.
template <typename Server>
std::string RunControlCommand(Server &server, const std::vector<std::string> &words) {
    const std::string &command = words[0];
    if (command == "ping" && words.size() == 1) return "ok";
    if ((command == "fault" || command == "fault-all") && words.size() == 2) {
        Fault fault;
        if (!ParseFaultText(words[1], fault)) return "error bad fault: " + words[1];
        if (command == "fault")
            server.InjectFault(fault);
        else
            server.SetPersistentFault(fault);
        return "ok";
    }
    if (command == "clear-faults" && words.size() == 1) {
        server.ClearFaults();
        return "ok";
    }
    long finger = 0;
    if (command == "finger" && words.size() == 2 && ParseDecimal(words[1], 0, 999999999, finger)) {
        server.WithModule([finger](Module &m) { m.options().finger = static_cast<int>(finger); });
        return "ok";
    }
    if (command == "raw" && words.size() == 1) {
        const std::string hex = ControlHex(server.RawReceived());
        return hex.empty() ? "ok" : "ok " + hex;
    }
    if (command == "pages" && words.size() == 1) {
        std::string list;
        server.WithModule([&list](Module &m) {
            for (int page = 0; page < m.store().pages(); ++page)
                if (m.store().Has(page)) list += (list.empty() ? "" : ",") + std::to_string(page);
        });
        return list.empty() ? "ok" : "ok " + list;
    }
    if (command == "clear-records" && words.size() == 1) {
        server.ClearRecords();
        return "ok";
    }
    return "";
}

}  // namespace krt::sim
