// SPDX-License-Identifier: MIT
#include "parse.h"

namespace krt::sim {
namespace {

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Expects a character IsHexDigit has accepted; anything else would fall through to the upper-case
// arithmetic and give a meaningless value.
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// The nine-digit ceiling fits a 32-bit integer, so the casts of counts and delays in
// ParseFaultText lose nothing.
bool ParseCount(const std::string &text, long &value) {
    return ParseDecimal(text, 0, 999999999, value);
}

}  // namespace

bool ParseDecimal(const std::string &text, long min, long max, long &value) {
    // Ten digits and more may not fit a long on every system: no count of ours needs them.
    if (text.empty() || text.size() > 9) return false;
    // With at most nine digits the sum cannot overflow. Leading zeros use up that length too, so
    // "0000000001" is refused.
    long parsed = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + (c - '0');
    }
    if (parsed < min || parsed > max) return false;
    // Written only on success: a refused text leaves the caller's value as it was.
    value = parsed;
    return true;
}

bool ParseHexBytes(const std::string &text, std::vector<std::uint8_t> &out) {
    // Digits alone: strtol would also take leading white space, a sign or a 0x.
    if (text.size() % 2 != 0) return false;
    // All digits are checked before the first byte is appended, which keeps `out` untouched on
    // refusal. Empty text passes and appends nothing, so callers that need bytes check the size
    // themselves.
    for (const char c : text)
        if (!IsHexDigit(c)) return false;
    for (std::size_t i = 0; i < text.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
    return true;
}

bool ParseFaultText(const std::string &text, Fault &fault) {
    using Kind = Fault::Kind;
    const std::size_t colon = text.find(':');
    // Without a colon, `colon` is npos and substr takes the whole text. `hasArg` keeps "silence"
    // apart from "silence:", which is refused.
    const std::string kind = text.substr(0, colon);
    const bool hasArg = colon != std::string::npos;
    const std::string arg = hasArg ? text.substr(colon + 1) : "";
    // The caller's fault is reset before anything is recognised, so its old content is lost even
    // when the text is refused.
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
        // "stray:" gives an empty argument that ParseHexBytes accepts, hence the second test.
        return ParseHexBytes(arg, fault.bytes) && !fault.bytes.empty();
    } else if (kind == "stall" && ParseCount(arg, value)) {
        // No `hasArg` test is needed: a missing argument is empty text, which ParseCount refuses.
        // Zero is accepted here.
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
        // For "data-ack:3:02" the argument is "3:02": the count becomes 3 and the code 0x02.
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
        // A bare "vanish" leaves `value` at 0, so the delay is 0; "vanish:" is refused.
        fault.kind = Kind::Vanish;
        fault.delayMs = static_cast<std::uint32_t>(value);
    } else if (kind == "pid" && hasArg) {
        std::vector<std::uint8_t> pid;
        if (!ParseHexBytes(arg, pid) || pid.size() != 1) return false;
        fault.kind = Kind::WrongPid;
        fault.pid = pid[0];
    } else {
        // Also reached by a known kind whose argument failed its condition, such as
        // "data-checksum:0".
        return false;
    }
    return true;
}

}  // namespace krt::sim
