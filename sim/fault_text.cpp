// SPDX-License-Identifier: MIT
#include "fault_text.h"

#include <cstdlib>

namespace krt::sim {

// Turns the text notation of faults into a Fault and refuses text that does not fit it.
// ParseFaultText splits the text at its first colon into a kind and an argument, then hands the
// argument to the number or the hex parser as the kind demands. The number parser takes one to
// nine digits, so its largest result, 999999999, fits an int. No state is kept between calls, and
// the outputs are meaningful only when the result is true.
bool ParseCount(const std::string &text, long &value) {
    if (text.empty() || text.size() > 9) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

bool ParseHexBytes(const std::string &text, std::vector<std::uint8_t> &out) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = text.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        // strtol itself would take a sign or a leading blank, as in "-1", so the first character
        // is tested too. The test of `end` catches pairs such as "1G".
        if (*end != '\0' || pair[0] == '-' || pair[0] == '+' || pair[0] == ' ') return false;
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return true;
}

bool ParseFaultText(const std::string &text, Fault &fault) {
    using Kind = Fault::Kind;
    const std::size_t colon = text.find(':');
    const std::string kind = text.substr(0, colon);
    const bool hasArg = colon != std::string::npos;
    // Empty without a colon, which ParseCount refuses. That is how a bare "stall" is turned down
    // although its branch does not test hasArg.
    const std::string arg = hasArg ? text.substr(colon + 1) : "";
    // Clears what an earlier use left behind. ParseHexBytes appends, so old bytes would otherwise
    // stay in front of the new ones.
    fault = Fault{};
    long value = 0;
    if (kind == "silence" && !hasArg) {
        fault.kind = Kind::Silence;
    } else if (kind == "checksum" && !hasArg) {
        fault.kind = Kind::BadChecksum;
    } else if (kind == "overlong" && !hasArg) {
        fault.kind = Kind::OverLong;
    } else if (kind == "stray" && hasArg) {
        fault.kind = Kind::StrayBytes;
        return ParseHexBytes(arg, fault.bytes) && !fault.bytes.empty();
    } else if (kind == "stall" && ParseCount(arg, value)) {
        fault.kind = Kind::Stall;
        fault.count = static_cast<int>(value);
    } else if (kind == "late" && ParseCount(arg, value)) {
        fault.kind = Kind::Late;
        fault.delayMs = static_cast<std::uint32_t>(value);
    } else if (kind == "data-silence" && ParseCount(arg, value)) {
        fault.kind = Kind::DataSilence;
        fault.count = static_cast<int>(value);
    } else if (kind == "data-checksum" && ParseCount(arg, value) && value > 0) {
        fault.kind = Kind::DataBadChecksum;
        fault.count = static_cast<int>(value);
    } else if (kind == "data-overlong" && ParseCount(arg, value) && value > 0) {
        fault.kind = Kind::DataOverLong;
        fault.count = static_cast<int>(value);
    } else if (kind == "data-ack" && hasArg) {
        // data-ack:N or data-ack:N:HH, the code 01 unless given.
        fault.kind = Kind::DataAck;
        // The argument "3:05" gives count 3 and the byte 05, while "3:00" is refused. Without a
        // second colon the substr below takes the whole argument as the number.
        const std::size_t second = arg.find(':');
        if (!ParseCount(arg.substr(0, second), value) || value < 1) return false;
        fault.count = static_cast<int>(value);
        if (second == std::string::npos) {
            fault.bytes = {0x01};
            return true;
        }
        return ParseHexBytes(arg.substr(second + 1), fault.bytes) && fault.bytes.size() == 1 &&
               fault.bytes[0] != 0;
    } else if (kind == "vanish" && (!hasArg || ParseCount(arg, value))) {
        fault.kind = Kind::Vanish;
        // A bare "vanish" leaves `value` at 0, so there is no delay.
        fault.delayMs = static_cast<std::uint32_t>(value);
    } else if (kind == "pid" && hasArg) {
        std::vector<std::uint8_t> pid;
        if (!ParseHexBytes(arg, pid) || pid.size() != 1) return false;
        fault.kind = Kind::WrongPid;
        fault.pid = pid[0];
    } else {
        return false;
    }
    return true;
}

}  // namespace krt::sim
