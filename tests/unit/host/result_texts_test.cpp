// SPDX-License-Identifier: MIT
// Every text of both tables against the reference table (tests/unit/host/result_texts.tsv,
// converted from UTF-8 to GBK by iconv at build time), the byte lengths, the shared and
// missing texts, the default texts and the language choice.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "krt.h"
#include "platform/fake/fake_platform.h"

namespace {

struct Row {
    std::optional<int> code;             // empty: the default row ("any other code")
    std::optional<std::string> english;  // empty: the English table has no text
    std::size_t englishBytes = 0;
    std::string chinese;
    std::size_t chineseBytes = 0;
};

std::vector<std::string> Split(const std::string &line, char separator) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, separator)) fields.push_back(field);
    return fields;
}

// The GBK table. GBK trail bytes are 0x40 to 0xFE, so tabs and newlines are always ASCII.
std::vector<Row> LoadTable() {
    std::ifstream in(KRT_HOST_TEXTS_GBK, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << KRT_HOST_TEXTS_GBK;
    std::vector<Row> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto f = Split(line, '\t');
        EXPECT_EQ(f.size(), 5u) << line;
        if (f.size() != 5) continue;
        Row row;
        if (f[0] != "default") row.code = std::stoi(f[0]);
        if (f[1] != "-") {
            row.english = f[1];
            row.englishBytes = std::stoul(f[2]);
        }
        row.chinese = f[3];
        row.chineseBytes = std::stoul(f[4]);
        rows.push_back(row);
    }
    return rows;
}

const std::vector<Row> &Table() {
    static const std::vector<Row> rows = LoadTable();
    return rows;
}

const Row &DefaultRow() {
    for (const Row &row : Table())
        if (!row.code) return row;
    static const Row none;
    ADD_FAILURE() << "the table has no default row";
    return none;
}

// KRTErr2Str under a system language, with a guard region after the text.
std::string Text(std::uint16_t language, int code) {
    krt::platform::ScopedFake f;
    f.fake.language = language;
    char buffer[128];
    std::memset(buffer, 0xCC, sizeof buffer);
    KRTErr2Str(code, buffer);
    const std::size_t length = strnlen(buffer, sizeof buffer);
    EXPECT_LT(length, 80u) << "code " << code;
    // Nothing is written past the terminating NUL.
    for (std::size_t i = length + 1; i < sizeof buffer; ++i)
        EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xCC) << "code " << code << " at " << i;
    return std::string(buffer, length);
}

constexpr std::uint16_t kEnglishUs = 0x0409;
constexpr std::uint16_t kChinesePrc = 0x0804;

TEST(HostResultTexts, TheReferenceTableHasEveryCodeOnce) {
    std::set<int> codes;
    int defaults = 0;
    for (const Row &row : Table()) {
        if (!row.code) {
            ++defaults;
            continue;
        }
        EXPECT_TRUE(codes.insert(*row.code).second) << *row.code;
    }
    std::set<int> expected;
    for (int c = -10; c <= 32; ++c) expected.insert(c);
    for (int c = 240; c <= 246; ++c) expected.insert(c);
    EXPECT_EQ(codes, expected);
    EXPECT_EQ(defaults, 1);
}

TEST(HostResultTexts, EveryEnglishTextByteForByte) {
    for (const Row &row : Table()) {
        if (!row.code) continue;
        const std::string expected = row.english ? *row.english : *DefaultRow().english;
        EXPECT_EQ(Text(kEnglishUs, *row.code), expected) << "code " << *row.code;
        if (row.english) {
            EXPECT_EQ(row.english->size(), row.englishBytes) << "code " << *row.code;
        }
    }
}

TEST(HostResultTexts, EveryChineseTextByteForByte) {
    for (const Row &row : Table()) {
        if (!row.code) continue;
        EXPECT_EQ(Text(kChinesePrc, *row.code), row.chinese) << "code " << *row.code;
        EXPECT_EQ(row.chinese.size(), row.chineseBytes) << "code " << *row.code;
    }
}

TEST(HostResultTexts, ChineseTextsAreGbkDoubleBytesAndAscii) {
    for (const Row &row : Table()) {
        const std::string text = Text(kChinesePrc, row.code.value_or(INT_MAX));
        for (std::size_t i = 0; i < text.size(); ++i) {
            const auto lead = static_cast<unsigned char>(text[i]);
            if (lead < 0x80) continue;
            ASSERT_LT(i + 1, text.size()) << "code " << row.code.value_or(INT_MAX);
            const auto trail = static_cast<unsigned char>(text[++i]);
            EXPECT_TRUE(lead >= 0x81 && lead <= 0xFE && trail >= 0x40 && trail <= 0xFE &&
                        trail != 0x7F)
                << "code " << row.code.value_or(INT_MAX);
        }
    }
    // The full-width punctuation: "，" A3 AC, "（" A3 A8, "）" A3 A9.
    EXPECT_NE(Text(kChinesePrc, 240).find("\xA3\xAC"), std::string::npos);
    EXPECT_NE(Text(kChinesePrc, 30)
                  .find("\xA3\xA8"
                        "enroll\xA3\xA9"),
              std::string::npos);
}

TEST(HostResultTexts, DefaultTexts) {
    const Row &d = DefaultRow();
    ASSERT_TRUE(d.english.has_value());
    EXPECT_EQ(*d.english, "Unknown error");
    EXPECT_EQ(d.english->size(), 13u);
    EXPECT_EQ(d.chinese.size(), 8u);
    for (int code : {-11, 33, 239, 247, INT_MAX, INT_MIN, 100, -100, 255, 256}) {
        EXPECT_EQ(Text(kEnglishUs, code), *d.english) << code;
        EXPECT_EQ(Text(kChinesePrc, code), d.chinese) << code;
    }
}

TEST(HostResultTexts, SharedAndMissingTexts) {
    // English: only 1 and -2 share a text; every Chinese text is its code's own.
    std::map<std::string, std::vector<int>> english, chinese;
    for (const Row &row : Table()) {
        if (!row.code) continue;
        if (row.english) english[*row.english].push_back(*row.code);
        chinese[row.chinese].push_back(*row.code);
    }
    for (const auto &[text, codes] : english) {
        if (text == "Receive package error")
            EXPECT_EQ(codes, (std::vector<int>{-2, 1}));
        else
            EXPECT_EQ(codes.size(), 1u) << text;
    }
    for (const auto &[text, codes] : chinese) EXPECT_EQ(codes.size(), 1u) << codes.front();
    EXPECT_EQ(Text(kEnglishUs, -2), "Receive package error");
    EXPECT_EQ(Text(kEnglishUs, 1), "Receive package error");
    EXPECT_NE(Text(kChinesePrc, -2), Text(kChinesePrc, 1));
    // 32: no English text of its own; Chinese "空操作" (6 bytes).
    EXPECT_EQ(Text(kEnglishUs, 32), "Unknown error");
    EXPECT_EQ(Text(kChinesePrc, 32), "\xBF\xD5\xB2\xD9\xD7\xF7");
}

TEST(HostResultTexts, EdgeCases) {
    // 0 in Chinese: "执行成功", 8 bytes and the NUL; in English "Execute success".
    EXPECT_EQ(Text(kChinesePrc, 0), "\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6");
    EXPECT_EQ(Text(kEnglishUs, 0), "Execute success");
    // 240 in English copies 80 bytes; bytes 29 and 30 are the full-width comma A3 AC.
    const std::string t240 = Text(kEnglishUs, 240);
    ASSERT_EQ(t240.size(), 79u);
    EXPECT_EQ(static_cast<unsigned char>(t240[29]), 0xA3);
    EXPECT_EQ(static_cast<unsigned char>(t240[30]), 0xAC);
    EXPECT_EQ(Text(kEnglishUs, 241).substr(29, 1), ",");
    // The longest Chinese text, also 240's, is 40 bytes.
    std::size_t longest = 0;
    for (const Row &row : Table()) longest = std::max(longest, row.chinese.size());
    EXPECT_EQ(longest, 40u);
    EXPECT_EQ(Text(kChinesePrc, 240).size(), 40u);
    // Four English texts end in a blank.
    for (int code = -20; code <= 300; ++code) {
        const std::string text = Text(kEnglishUs, code);
        const bool blank = text.back() == ' ';
        const bool expected = code == 7 || code == 16 || code == 28 || code == 241;
        EXPECT_EQ(blank, expected) << code;
    }
}

TEST(HostResultTexts, OnlyChinesePrcAsAWholeValueSelectsChinese) {
    const std::string english = "Execute success";
    const std::string chinese = "\xD6\xB4\xD0\xD0\xB3\xC9\xB9\xA6";
    EXPECT_EQ(Text(0x0804, 0), chinese);
    for (std::uint16_t language : {0x0409, 0x0404, 0x0C04, 0x1004, 0x1404, 0x0004, 0x7C04, 0x0805,
                                   0x1804, 0x8804, 0x0000, 0xFFFF})
        EXPECT_EQ(Text(language, 0), english) << std::hex << language;
}

TEST(HostResultTexts, LanguageIsAskedOnEveryCall) {
    krt::platform::ScopedFake f;
    char text[80];
    f.fake.language = 0x0804;
    KRTErr2Str(19, text);
    EXPECT_STREQ(text, "\xBF\xDA\xC1\xEE\xB2\xBB\xD5\xFD\xC8\xB7");  // 口令不正确
    f.fake.language = 0x0409;
    KRTErr2Str(19, text);
    EXPECT_STREQ(text, "Password error");
    f.fake.language = 0x0804;
    KRTErr2Str(19, text);
    EXPECT_STREQ(text, "\xBF\xDA\xC1\xEE\xB2\xBB\xD5\xFD\xC8\xB7");
}

// A write through the null pointer would fault (and the sanitizer build names it): returning
// from both calls is the check.
TEST(HostResultTexts, NullTextIsNotWritten) {
    krt::platform::ScopedFake f;
    KRTErr2Str(0, nullptr);
    f.fake.language = 0x0804;
    KRTErr2Str(240, nullptr);
}

}  // namespace
