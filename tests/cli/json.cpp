// SPDX-License-Identifier: MIT
#include "json.h"

#include <cstdlib>

namespace krt::test {
namespace {

// Recursive-descent reader that turns JSON text into a JsonValue tree. Value looks at the next
// character, picks the kind and calls itself for members and elements, while String and Literal
// handle the leaves. They share the cursor i, and a false return passes straight up and ends the
// parse wherever i stopped. ParseJson drives it, and the JsonValue accessors then read the
// finished tree.
struct Parser {
    const std::string &s;
    std::size_t i = 0;

    void Space() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
    }
    bool Literal(const char *word) {
        const std::string w = word;
        if (s.compare(i, w.size(), w) != 0) return false;
        i += w.size();
        return true;
    }
    bool String(std::string &out) {
        if (i >= s.size() || s[i] != '"') return false;
        for (++i; i < s.size(); ++i) {
            if (s[i] == '"') {
                ++i;
                return true;
            }
            if (s[i] == '\\') {
                if (++i >= s.size()) return false;
                const char c = s[i];
                if (c == 'n')
                    out += '\n';
                else if (c == 't')
                    out += '\t';
                else if (c == 'r')
                    out += '\r';
                else if (c == 'u') {
                    // With i on the u, the digits sit at i + 1 to i + 4: i = 10 needs a size of at
                    // least 15.
                    if (i + 4 >= s.size()) return false;
                    out += static_cast<char>(std::strtol(s.substr(i + 1, 4).c_str(), nullptr, 16));
                    i += 4;
                } else
                    out += c;
            } else if (static_cast<unsigned char>(s[i]) < 0x20) {
                return false;
            } else {
                out += s[i];
            }
        }
        return false;
    }
    bool Value(JsonValue &v) {
        Space();
        if (i >= s.size()) return false;
        const char c = s[i];
        if (c == '{') {
            v.kind = JsonValue::Kind::kObject;
            ++i;
            Space();
            if (i < s.size() && s[i] == '}') return ++i, true;
            for (;;) {
                Space();
                std::string key;
                if (!String(key)) return false;
                Space();
                if (i >= s.size() || s[i++] != ':') return false;
                if (!Value(v.fields[key])) return false;
                Space();
                // After a comma the loop demands another key, so {"a":1,} fails in String.
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                return i < s.size() && s[i++] == '}';
            }
        }
        if (c == '[') {
            v.kind = JsonValue::Kind::kArray;
            ++i;
            Space();
            if (i < s.size() && s[i] == ']') return ++i, true;
            for (;;) {
                // The nested call grows only this element's own items, so the reference from
                // back() stays valid while it runs.
                v.items.emplace_back();
                if (!Value(v.items.back())) return false;
                Space();
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                return i < s.size() && s[i++] == ']';
            }
        }
        if (c == '"') {
            v.kind = JsonValue::Kind::kString;
            return String(v.text);
        }
        if (Literal("true")) {
            v.kind = JsonValue::Kind::kBool;
            v.boolean = true;
            return true;
        }
        if (Literal("false")) {
            v.kind = JsonValue::Kind::kBool;
            return true;
        }
        if (Literal("null")) return true;
        char *end = nullptr;
        v.number = std::strtod(s.c_str() + i, &end);
        // strtod leaves end at the start when it converts nothing, which is how the ] in [1,] is
        // refused.
        if (end == s.c_str() + i) return false;
        v.kind = JsonValue::Kind::kNumber;
        i = static_cast<std::size_t>(end - s.c_str());
        return true;
    }
};

}  // namespace

const JsonValue &JsonValue::operator[](const std::string &key) const {
    // Returned for a missing key or a value without fields, so chained lookups need no check in
    // between.
    static const JsonValue none;
    const auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
}

std::vector<int> JsonValue::Ints() const {
    std::vector<int> out;
    // Cuts fractions toward zero (2.9 gives 2); an item that is no number gives its default, 0.
    for (const auto &item : items) out.push_back(static_cast<int>(item.number));
    return out;
}

// Needs a freshly constructed value, as null and false rely on its defaults. On failure it may be
// left partly filled.
bool ParseJson(const std::string &text, JsonValue &value) {
    Parser p{text};
    if (!p.Value(value)) return false;
    p.Space();
    return p.i == text.size();
}

}  // namespace krt::test
