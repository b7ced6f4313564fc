// SPDX-License-Identifier: MIT
#include "command.h"

#include <nlohmann/json.hpp>

#include <array>

namespace krt::cli::bridge {
namespace {

using nlohmann::json;

// Turns the JSON text of a bridge command into a checked Command, converts templates to and from
// Base64, and maps numeric library results to fixed strings. ParseCommand drives the parsing: it
// resets the Command, then reads the id, the verb, the numeric and boolean fields and finally the
// template, stopping at the first fault. Its failures go through Refuse, which sets the error code
// and message together. The functions keep no state between calls; the verb table and the limits
// are constants.
struct VerbName {
    const char *name;
    Verb verb;
};
// Both spellings of enrol lead to the same verb, while Command::name keeps the one the sender
// used. The array size is fixed in the type, so a new row needs a new count as well.
constexpr std::array<VerbName, 10> kVerbs{{
    {"enrol", Verb::kEnrol},
    {"enroll", Verb::kEnrol},
    {"delete", Verb::kDelete},
    {"identify", Verb::kIdentify},
    {"verify", Verb::kVerify},
    {"capture", Verb::kCapture},
    {"info", Verb::kInfo},
    {"template-get", Verb::kTemplateGet},
    {"template-put", Verb::kTemplatePut},
    {"cancel", Verb::kCancel},
}};

constexpr int kMaxPage = 65535;
// The limit also protects the conversion to milliseconds in ParseCommand: 3600 s becomes 3600000,
// well within an int.
constexpr int kMaxTimeoutSeconds = 3600;
// Measured on the JSON text, so the quotes and escapes of a string id count too.
constexpr std::size_t kMaxIdBytes = 256;

// The result is false on each call, so a caller can fill both outputs and leave with a single
// return statement.
bool Refuse(std::string &errorCode, std::string &message, const char *code, std::string text) {
    errorCode = code;
    message = std::move(text);
    return false;
}

// An integer field within [low, high]; absent leaves `value` alone.
bool IntField(const json &object, const char *key, int low, int high, int &value,
              std::string &message) {
    const auto it = object.find(key);
    if (it == object.end()) return true;
    // A number written as 5.0 is a float to the JSON library and is refused here, even though its
    // value is whole.
    if (!it->is_number_integer()) {
        message = std::string("\"") + key + "\" must be an integer";
        return false;
    }
    // Compared as long long before narrowing: 4294967296 would otherwise turn into 0 as a 32-bit
    // int and pass for a valid page.
    const auto n = it->get<long long>();
    if (n < low || n > high) {
        message = std::string("\"") + key + "\" must be from " + std::to_string(low) + " to " +
                  std::to_string(high);
        return false;
    }
    value = static_cast<int>(n);
    return true;
}

// Gives the 6-bit value of a Base64 character, or -1 for a character outside the alphabet. '='
// also gives -1, so DecodeBase64 has to deal with padding before it calls this.
int Sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

// Works in groups of four characters, each giving up to three bytes. Empty text succeeds with no
// bytes, so a caller that needs data must check for that itself. On failure `bytes` may hold the
// groups decoded so far and must not be used.
bool DecodeBase64(const std::string &text, std::vector<unsigned char> &bytes) {
    bytes.clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = text[i + static_cast<std::size_t>(k)];
            // Padding counts only as the third or fourth character of the last group. Anywhere
            // else '=' falls through to Sextet and fails the decode.
            if (c == '=' && last && k >= 2) {
                ++padding;
                v[k] = 0;
                continue;
            }
            if (padding > 0) return false;  // a character after '='
            v[k] = Sextet(c);
            if (v[k] < 0) return false;
        }
        // Four sextets make 24 bits, and each '=' drops one byte from the end. "TQ==" gives 19,
        // 16, 0, 0, which is 0x4D0000, and with two paddings only the byte 0x4D is kept.
        const unsigned triple = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        bytes.push_back(static_cast<unsigned char>(triple >> 16));
        if (padding < 2) bytes.push_back(static_cast<unsigned char>(triple >> 8 & 0xFF));
        if (padding < 1) bytes.push_back(static_cast<unsigned char>(triple & 0xFF));
    }
    return true;
}

// The reverse of DecodeBase64, always padded to a multiple of four characters. The single byte
// 0x4D becomes "TQ=="; a size of 0 gives an empty string without reading `bytes`.
std::string EncodeBase64(const unsigned char *bytes, std::size_t size) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t n = size - i < 3 ? size - i : 3;
        unsigned triple = static_cast<unsigned>(bytes[i]) << 16;
        if (n > 1) triple |= static_cast<unsigned>(bytes[i + 1]) << 8;
        if (n > 2) triple |= bytes[i + 2];
        text += kAlphabet[triple >> 18 & 63];
        text += kAlphabet[triple >> 12 & 63];
        text += n > 1 ? kAlphabet[triple >> 6 & 63] : '=';
        text += n > 2 ? kAlphabet[triple & 63] : '=';
    }
    return text;
}

// On false, `command` is only partly filled: fields after the failing one still have their
// defaults. It serves then for echoing the id, not for running anything.
bool ParseCommand(const std::string &payload, Command &command, std::string &errorCode,
                  std::string &message) {
    command = Command{};
    if (payload.size() > kMaxCommandBytes)
        return Refuse(errorCode, message, "bad-json",
                      "the command is larger than " + std::to_string(kMaxCommandBytes) + " bytes");
    // With exceptions switched off, malformed text comes back as a discarded value, so bad input
    // takes the same path as valid JSON that is not an object.
    const json object = json::parse(payload, nullptr, false);
    if (object.is_discarded() || !object.is_object())
        return Refuse(errorCode, message, "bad-json", "the command is not a JSON object");
    // Read before the other fields, so that a later refusal can still carry the id.
    if (const auto id = object.find("id"); id != object.end()) {
        if (!id->is_string() && !id->is_number_integer())
            return Refuse(errorCode, message, "bad-field", "\"id\" must be a string or an integer");
        // Kept as JSON text, so the string "7" and the number 7 stay distinct and can be put back
        // into a reply unchanged.
        command.id = id->dump();
        if (command.id.size() > kMaxIdBytes) {
            // An id over the limit is not echoed, not even in part.
            command.id.clear();
            return Refuse(errorCode, message, "bad-field", "\"id\" is too long");
        }
    }
    const auto verb = object.find("command");
    if (verb == object.end() || !verb->is_string())
        return Refuse(errorCode, message, "bad-command", "\"command\" is missing");
    command.name = verb->get<std::string>();
    bool known = false;
    for (const VerbName &v : kVerbs)
        if (command.name == v.name) {
            command.verb = v.verb;
            known = true;
        }
    if (!known)
        return Refuse(errorCode, message, "bad-command",
                      "unknown command \"" + command.name + "\"");
    std::string why;
    // Starts from the default in Command, 20000 ms or 20 s, which therefore survives when the
    // field is absent.
    int timeoutSeconds = command.timeoutMs / 1000;
    if (!IntField(object, "page", 0, kMaxPage, command.page, why) ||
        !IntField(object, "timeout", 1, kMaxTimeoutSeconds, timeoutSeconds, why))
        return Refuse(errorCode, message, "bad-field", why);
    command.timeoutMs = timeoutSeconds * 1000;
    if (const auto force = object.find("force"); force != object.end()) {
        if (!force->is_boolean())
            return Refuse(errorCode, message, "bad-field", "\"force\" must be true or false");
        command.force = force->get<bool>();
    }
    // The other verbs may leave the page at -1. A sender cannot supply -1 itself, because IntField
    // accepts nothing below 0.
    const bool needsPage = command.verb == Verb::kDelete || command.verb == Verb::kVerify ||
                           command.verb == Verb::kTemplateGet || command.verb == Verb::kTemplatePut;
    if (needsPage && command.page < 0)
        return Refuse(errorCode, message, "bad-field", "\"" + command.name + "\" needs a \"page\"");
    if (command.verb == Verb::kTemplatePut) {
        const auto t = object.find("template");
        // The empty check comes after decoding because "" is valid Base64 and would otherwise pass
        // as a template of no bytes.
        if (t == object.end() || !t->is_string() ||
            !DecodeBase64(t->get<std::string>(), command.templ) || command.templ.empty())
            return Refuse(errorCode, message, "bad-field",
                          "\"template\" must be the template in Base64");
    }
    return true;
}

// Several numbers may share one string: 3, 6 and 7 all give "poor-image". Consumers of the JSON
// see these strings, so changing one changes the interface.
std::string ResultCode(int code) {
    switch (code) {
        case 0:
            return "ok";
        case 1:
            return "receive-error";
        case 2:
            return "no-finger";
        case 3:
        case 6:
        case 7:
            return "poor-image";
        case 8:
            return "no-match";
        case 9:
            return "not-found";
        case 10:
            return "merge-failed";
        case 11:
            return "beyond-library";
        case 12:
            return "empty-page";
        case 19:
            return "wrong-password";
        case -1:
            return "send-failed";
        case -2:
            return "no-reply";
        case -3:
            return "bad-reply";
        case -4:
            return "bad-parameter";
        case -10:
            return "cancelled";
        default:
            // The sign separates the two sources of unlisted codes: 5 gives "module-error", -5
            // gives "library-error".
            return code > 0 ? "module-error" : "library-error";
    }
}

}  // namespace krt::cli::bridge
