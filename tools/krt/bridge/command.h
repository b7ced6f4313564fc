/* SPDX-License-Identifier: MIT */
// The JSON commands a bridge takes on PREFIX/NAME/command, read and checked in full before
// any of them reaches the module, and the results and events it publishes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace krt::cli::bridge {

// Larger than any command, template included; a longer payload is refused unread.
inline constexpr std::size_t kMaxCommandBytes = 64 * 1024;

enum class Verb {
    kEnrol,
    kDelete,
    kIdentify,
    kVerify,
    kCapture,
    kInfo,
    kTemplateGet,
    kTemplatePut,
    kCancel
};

struct Command {
    std::string id;  // the "id" as it came (JSON text: a string or a number), echoed back
    Verb verb = Verb::kInfo;
    std::string name;    // the verb as written
    int page = -1;       // enrol: -1 for the first free page; delete, verify, template-*: required
    bool force = false;  // enrol, template-put: replace a template on the page
    int timeoutMs = 20000;             // enrol, identify, verify, capture: per finger placement
    std::vector<unsigned char> templ;  // template-put: the decoded Base64
};

// Parses `payload`. False with a stable error code ("bad-json", "bad-command", "bad-field")
// and a message naming what is wrong; `command.id` is filled whenever the payload had one, so
// that even a refusal can be matched to its request.
bool ParseCommand(const std::string &payload, Command &command, std::string &errorCode,
                  std::string &message);

// Strict Base64 (RFC 4648, padded, no line breaks): false for anything else.
bool DecodeBase64(const std::string &text, std::vector<unsigned char> &bytes);
std::string EncodeBase64(const unsigned char *bytes, std::size_t size);

// The stable code of a library result for JSON: "ok", "no-finger", "no-match", ...
std::string ResultCode(int code);

}  // namespace krt::cli::bridge
