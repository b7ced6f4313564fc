/* SPDX-License-Identifier: MIT */
// A small JSON reader for the tests: enough to take krt's --json objects apart.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krt::test {

struct JsonValue {
    enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = Kind::kNull;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> fields;

    const JsonValue &operator[](const std::string &key) const;
    std::vector<int> Ints() const;
};

// Parses one JSON text; false when it is not exactly one valid value.
bool ParseJson(const std::string &text, JsonValue &value);

}  // namespace krt::test
