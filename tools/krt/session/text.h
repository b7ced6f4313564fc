/* SPDX-License-Identifier: MIT */
// Messages in the user's language and the one JSON object a command prints with --json.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace krt::cli {

// The English or the Chinese text (both UTF-8), by the user's locale.
const char *L(const char *english, const char *chinese);

// Replaces {0}, {1}, ... in `pattern` by the values, so that each language orders its words.
std::string Sub(const std::string &pattern, std::initializer_list<std::string> values);

// The library's text for a result code, in UTF-8 and without the trailing blanks some have.
std::string ResultText(int code);

// Prints a line for the user on standard output, or on standard error for problems.
void Say(const std::string &utf8);
void Warn(const std::string &utf8);

// "template" for one, "templates" for any other count (Chinese has one form).
std::string TemplateWord(std::size_t count);

std::string Hex(const std::uint8_t *bytes, std::size_t count);

// Pages as ranges: "0-3, 7, 9-10".
std::string PageRanges(const std::vector<int> &pages);

// A JSON object built field by field; values are kept serialised.
class Json {
public:
    Json &Add(const std::string &key, const std::string &value);
    Json &Add(const std::string &key, const char *value) { return Add(key, std::string(value)); }
    Json &Add(const std::string &key, long long value);
    Json &Add(const std::string &key, int value) { return Add(key, static_cast<long long>(value)); }
    Json &Add(const std::string &key, bool value);
    Json &Add(const std::string &key, const std::vector<int> &values);
    Json &Add(const std::string &key, const Json &object);
    Json &Add(const std::string &key, const std::vector<Json> &objects);
    std::string Text() const;
    bool Has(const std::string &key) const;

    static std::string Quote(const std::string &text);

private:
    Json &AddRaw(const std::string &key, std::string serialised);
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace krt::cli
