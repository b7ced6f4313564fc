// SPDX-License-Identifier: MIT
// The table of result codes in the documentation (docs/result-codes.md) against the library's
// own English texts: every code with a text has its row, and every row quotes the text byte
// for byte, so the page cannot drift from what KRTErr2Str writes.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>

#include "host/result_texts.h"

namespace krt {
namespace {

// The page is UTF-8; the library's English text of 240 carries the code page 936 bytes of a
// full-width comma, which the page writes as that character.
std::string AsUtf8(std::string text) {
    const std::string gbkComma = "\xA3\xAC";
    for (std::size_t at = text.find(gbkComma); at != std::string::npos;
         at = text.find(gbkComma, at))
        text.replace(at, gbkComma.size(), "\xEF\xBC\x8C");
    return text;
}

TEST(ResultCodesPage, QuotesEveryEnglishTextOfTheLibrary) {
    std::ifstream page(KRT_DOCS_DIR "/result-codes.md");
    ASSERT_TRUE(page) << "cannot read " << KRT_DOCS_DIR "/result-codes.md";
    const std::regex row(R"(^\| (-?\d+) \| .* \| (".*"|\*\(none.*\)\*) \|$)");
    std::map<int, std::string> rows;
    std::string line;
    while (std::getline(page, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        const int code = std::stoi(m[1]);
        EXPECT_EQ(rows.count(code), 0u) << "code " << code << " has two rows";
        const std::string cell = m[2];
        rows[code] = cell.front() == '"' ? cell.substr(1, cell.size() - 2) : std::string();
    }
    ASSERT_FALSE(rows.empty());

    const std::string unknown = host::ResultText(100000, false);
    for (int code = -300; code <= 300; ++code) {
        const std::string text = host::ResultText(code, false);
        const auto it = rows.find(code);
        if (text == unknown) {
            // Only a code the module has without an English text may have a row, saying so.
            if (it != rows.end()) {
                EXPECT_EQ(it->second, "") << "code " << code;
            }
            continue;
        }
        ASSERT_NE(it, rows.end()) << "code " << code << " is missing from the page";
        EXPECT_EQ(it->second, AsUtf8(text)) << "code " << code;
    }
}

}  // namespace
}  // namespace krt
