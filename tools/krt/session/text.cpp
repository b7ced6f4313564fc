// SPDX-License-Identifier: MIT
#include "session/text.h"

#include <cstdio>
#include <cstring>

#include "krt.h"
#include "system/system.h"

namespace krt::cli {

const char *L(const char *english, const char *chinese) {
    static const bool chinese_locale = sys::ChineseLocale();
    return chinese_locale ? chinese : english;
}

std::string Sub(const std::string &pattern, std::initializer_list<std::string> values) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 2 < pattern.size() && pattern[i + 2] == '}' &&
            pattern[i + 1] >= '0' && pattern[i + 1] <= '9') {
            const auto index = static_cast<std::size_t>(pattern[i + 1] - '0');
            if (index < values.size()) out += *(values.begin() + index);
            i += 2;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

std::string ResultText(int code) {
    // The longest text is 79 bytes; the buffer leaves room for a longer one of a later library.
    char text[256] = {};
    KRTErr2Str(code, text);
    text[sizeof text - 1] = '\0';
    std::string s = text;
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // The library speaks GBK under the same locale rule as ours; its English texts are ASCII
    // but for one full-width comma, itself GBK.
    return sys::GbkToUtf8(s);
}

void Say(const std::string &utf8) {
    sys::Write(stdout, utf8 + "\n");
}

void Warn(const std::string &utf8) {
    sys::Write(stderr, "krt: " + utf8 + "\n");
}

std::string TemplateWord(std::size_t count) {
    return count == 1 ? L("template", "模板") : L("templates", "模板");
}

std::string Hex(const std::uint8_t *bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

std::string PageRanges(const std::vector<int> &pages) {
    std::string out;
    for (std::size_t i = 0; i < pages.size();) {
        std::size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(pages[i]);
        if (j > i) out += "-" + std::to_string(pages[j]);
        i = j + 1;
    }
    return out;
}

std::string Json::Quote(const std::string &text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

Json &Json::AddRaw(const std::string &key, std::string serialised) {
    for (auto &field : fields_) {
        if (field.first == key) {
            field.second = std::move(serialised);
            return *this;
        }
    }
    fields_.emplace_back(key, std::move(serialised));
    return *this;
}

Json &Json::Add(const std::string &key, const std::string &value) {
    return AddRaw(key, Quote(value));
}

Json &Json::Add(const std::string &key, long long value) {
    return AddRaw(key, std::to_string(value));
}

Json &Json::Add(const std::string &key, bool value) {
    return AddRaw(key, value ? "true" : "false");
}

Json &Json::Add(const std::string &key, const std::vector<int> &values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ",";
        out += std::to_string(values[i]);
    }
    return AddRaw(key, out + "]");
}

Json &Json::Add(const std::string &key, const Json &object) {
    return AddRaw(key, object.Text());
}

Json &Json::Add(const std::string &key, const std::vector<Json> &objects) {
    std::string out = "[";
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (i > 0) out += ",";
        out += objects[i].Text();
    }
    return AddRaw(key, out + "]");
}

bool Json::Has(const std::string &key) const {
    for (const auto &field : fields_)
        if (field.first == key) return true;
    return false;
}

std::string Json::Text() const {
    std::string out = "{";
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) out += ",";
        out += Quote(fields_[i].first) + ":" + fields_[i].second;
    }
    return out + "}";
}

}  // namespace krt::cli
