// SPDX-License-Identifier: MIT
// Base64 and hexadecimal text. Inputs and outputs live in heap blocks of exactly the size
// the rules allow, so that the sanitizer build catches any read past a NUL or any write past
// the output.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/encodings.h"
#include "host_test_util.h"
#include "krt.h"

namespace {

using krt::host::test::Bytes;

// A NUL-terminated copy of `text` in a block of exactly its size.
std::unique_ptr<char[]> ExactText(const std::string &text) {
    // One more than size() for the NUL. The copy below goes by length, so it includes the
    // terminator.
    auto block = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(block.get(), text.c_str(), text.size() + 1);
    return block;
}

std::string Encode64(const Bytes &data, int *result) {
    // Four characters for every started group of 3 bytes, and the NUL: 4 bytes give 4 * 2 + 1 = 9.
    const std::size_t size = 4 * ((data.size() + 2) / 3) + 1;
    auto text = std::make_unique<char[]>(size);
    // With a filling other than 0, a missing terminator is not hidden. strnlen then stops at the
    // end of the block and the returned text is too long to match.
    std::memset(text.get(), 'X', size);
    *result = KRTByteTOBase64(data.data(), static_cast<int>(data.size()), text.get());
    return std::string(text.get(), strnlen(text.get(), size));
}

// Decodes into a block of exactly 3 bytes per group of 4 characters, an incomplete last
// group counting as a whole one.
Bytes Decode64(const std::string &text, int *result, int *count) {
    // The table shows 5 characters giving 4 bytes, while this allows 3 * 2 = 6, enough for a whole
    // last group.
    const std::size_t capacity = 3 * ((text.size() + 3) / 4);
    auto data = std::make_unique<std::uint8_t[]>(capacity);
    const auto input = ExactText(text);
    *count = -12345;
    *result = KRTBase64TOByte(input.get(), count, data.get());
    // A result outside the block must not be used as a length. The empty return keeps the helper
    // within bounds, and the caller's check of the result reports the failure.
    if (*result < 0 || static_cast<std::size_t>(*result) > capacity) return {};
    return Bytes(data.get(), data.get() + *result);
}

// Copies by the length of the string and not up to a NUL, so the vector of three zero bytes keeps
// its size.
Bytes B(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

TEST(HostBase64Encode, Rfc4648VectorsAndLengths) {
    struct Case {
        std::string data, text;
    };
    // The lengths cover all three remainders modulo 3, that is no, one and two '='. The last
    // vector splits into four groups of the bits 111110 = 62, which is '+', and "//79" covers 63.
    // The three zeros need an explicit length, because a plain literal would end at the first one.
    const Case cases[] = {
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},
        {std::string("\0\0\0", 3), "AAAA"},
        {"\xfb\xef\xbe", "++++"},
    };
    for (const Case &c : cases) {
        int result = -1;
        EXPECT_EQ(Encode64(B(c.data), &result), c.text) << c.data;
        // The returned count includes the '=' characters but not the terminating NUL.
        EXPECT_EQ(result, static_cast<int>(c.text.size())) << c.data;
    }
}

TEST(HostBase64Encode, EdgeCases) {
    struct Case {
        int length, count;
        const char *text;
    };
    const Case cases[] = {{3, 4, "YmFy"}, {4, 8, "YmFyYg=="}, {5, 8, "YmFyYmE="}, {0, 0, ""}};
    const Bytes data = B("foobarbaz");  // from offset 3: "bar", "barb", "barba"
    for (const Case &c : cases) {
        int result = -1;
        // The slice is copied into a vector of its own, so reading past its end would leave the
        // block and not just run on into "baz".
        const std::string text =
            Encode64(Bytes(data.begin() + 3, data.begin() + 3 + c.length), &result);
        EXPECT_EQ(result, c.count) << c.length;
        EXPECT_EQ(text.size(), static_cast<std::size_t>(c.count));
        EXPECT_EQ(text, c.text);
        if (c.length == 5) {
            EXPECT_EQ(text.find("=="), std::string::npos);
        }
    }
    // A length of 0 or less, or one whose text length would not be an int, gives an empty
    // text without reading `data`.
    for (int length : {0, -1, INT_MIN, krt::host::kMaxBase64Input + 1, INT_MAX}) {
        char text[4] = {'X', 'X', 'X', 'X'};
        // A single byte is enough, since none of these lengths may lead to a read.
        const unsigned char one = 0x41;
        EXPECT_EQ(KRTByteTOBase64(&one, length, text), 0) << length;
        EXPECT_EQ(text[0], '\0') << length;
        // Only the terminator is written; the byte after it keeps its filling.
        EXPECT_EQ(text[1], 'X') << length;
    }
}

TEST(HostBase64Encode, NullPointers) {
    char text[8] = {'X'};
    // With no data the output still becomes an empty text, so a caller can print it without
    // looking at the result.
    EXPECT_EQ(KRTByteTOBase64(nullptr, 3, text), 0);
    EXPECT_EQ(text[0], '\0');
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_EQ(KRTByteTOBase64(data, 3, nullptr), 0);
    EXPECT_EQ(KRTByteTOBase64(nullptr, 0, nullptr), 0);
}

TEST(HostBase64Decode, Table) {
    struct Case {
        const char *name;
        std::string text;
        Bytes bytes;
    };
    // Nothing is rejected: a character outside the alphabet counts as 63. '=' ends the text only
    // as the third or fourth of a group, and whatever follows that group is dropped. In second
    // place it is 63 too, so "A===" is the bits 000000 111111 and starts with 0x03. The same
    // explains "Z": 25 is 011001, the missing second character counts as 63, and the byte is
    // 01100111 = 0x67.
    const Case cases[] = {
        {"full groups", "Zm9vYmFy", B("foobar")},
        {"one '='", "Zm9vYmE=", B("fooba")},
        {"two '='", "Zm9vYg==", B("foob")},
        {"empty text", "", {}},
        {"'*' stands for 63 like '/'", "*A==", {0xFC}},
        {"'/' itself", "/A==", {0xFC}},
        {"'=' first stands for 63", "=A==", {0xFC}},
        {"'=' second stands for 63", "A===", {0x03}},
        {"first group ends in ==, second ignored", "Zg==Zm9v", B("f")},
        {"first group ends in =, second ignored", "Zm8=Zm9v", B("fo")},
        {"'=' only counts third or fourth", "A=AA", {0x03, 0xF0, 0x00}},
        {"a blank stands for 63", "Zm9 ", {0x66, 0x6F, 0x7F}},
        {"bytes above 0x7F stand for 63", "\xff\xff\xff\xff", {0xFF, 0xFF, 0xFF}},
        {"whole text after a full stop", "Zm9vZm9v", B("foofoo")},
        // Incomplete last groups (left to the implementer): decoded as if '=' filled the
        // group up to four characters; nothing past the NUL is read.
        {"3 characters", "Zm8", B("fo")},
        {"2 characters", "Zg", B("f")},
        {"1 character", "Z", {0x67}},
        {"6 characters", "Zm9vZg", B("foof")},
        {"7 characters", "Zm9vZm8", B("foofo")},
        {"5 characters", "Zm9vZ", {0x66, 0x6F, 0x6F, 0x67}},
    };
    for (const Case &c : cases) {
        // Decode64 sets the count to -12345 before the call, so a count that equals the result was
        // really written.
        int result = -1, count = -1;
        EXPECT_EQ(Decode64(c.text, &result, &count), c.bytes) << c.name;
        EXPECT_EQ(result, static_cast<int>(c.bytes.size())) << c.name;
        EXPECT_EQ(count, result) << c.name;
    }
}

TEST(HostBase64Decode, NullPointers) {
    unsigned char data[3] = {0xEE, 0xEE, 0xEE};
    int count = -1;
    EXPECT_EQ(KRTBase64TOByte(nullptr, &count, data), 0);
    // The count is set to 0 on failure too, so a caller that reads only the count does not see an
    // old value.
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(KRTBase64TOByte("Zm9v", &count, nullptr), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KRTBase64TOByte("Zm9v", nullptr, data), 3);  // the count is the result
    EXPECT_EQ(Bytes(data, data + 3), B("foo"));
}

TEST(HostBase64, RoundTripOfEveryLengthAndByte) {
    // A fixed seed makes each run use the same bytes, so a failing length can be reproduced.
    std::mt19937 random(54);
    for (int length = 0; length <= 300; ++length) {
        Bytes data(static_cast<std::size_t>(length));
        for (auto &byte : data) byte = static_cast<std::uint8_t>(random());
        int encoded = -1;
        const std::string text = Encode64(data, &encoded);
        int decoded = -1, count = -1;
        EXPECT_EQ(Decode64(text, &decoded, &count), data) << length;
        EXPECT_EQ(decoded, length);
        EXPECT_EQ(count, length);
    }
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    int encoded = -1, decoded = -1, count = -1;
    EXPECT_EQ(Decode64(Encode64(all, &encoded), &decoded, &count), all);
    // 256 bytes are 86 started groups of 3, and 4 * 86 = 344.
    EXPECT_EQ(encoded, 344);
}

// The length is separate from the data, so tests can pass a negative or smaller one. The block is
// sized by the data and stays large enough as long as the length does not exceed it.
std::string Hex(const Bytes &data, int length) {
    const std::size_t size = 2 * data.size() + 1;
    auto text = std::make_unique<char[]>(size);
    std::memset(text.get(), 'X', size);
    // The function returns 0 and no count, so the length of the text has to come from the
    // terminator.
    EXPECT_EQ(KRTByteToHexstr(data.data(), length, text.get()), 0);
    return std::string(text.get(), strnlen(text.get(), size));
}

// Buffers of exactly the size the header's macros give: the largest output of every text
// length fits (AddressSanitizer sees any byte beyond), and the decoders reach that largest.
TEST(HostEncodings, HeaderSizesAreExactForTheLargestOutput) {
    for (int n = 0; n <= 10; ++n) {
        const std::vector<unsigned char> bytes(static_cast<std::size_t>(n), 0xA5);
        auto base64 = std::make_unique<char[]>(KRT_BASE64_TEXT_SIZE(n));
        // The macro counts the NUL and the result does not, hence the + 1. For n = 0 the size is 1
        // and not 0.
        EXPECT_EQ(KRTByteTOBase64(bytes.data(), n, base64.get()) + 1, KRT_BASE64_TEXT_SIZE(n));
        auto hex = std::make_unique<char[]>(KRT_HEX_TEXT_SIZE(n));
        KRTByteToHexstr(bytes.data(), n, hex.get());
        EXPECT_EQ(static_cast<int>(std::strlen(hex.get())) + 1, KRT_HEX_TEXT_SIZE(n));
    }
    // Texts of c characters without '=': every group gives all it can.
    for (int c = 0; c <= 13; ++c) {
        // 'Q' is no hexadecimal digit, but the hexadecimal decoder does not validate, so the same
        // text measures both decoders.
        const std::string text(static_cast<std::size_t>(c), 'Q');
        SCOPED_TRACE(c);
        // The exact maximum and not a rounded one: an incomplete group of 1 or 2 characters gives
        // one byte and one of 3 gives two, so 5 characters give 4 bytes.
        const int most = KRT_BASE64_DECODED_MAX(c);
        auto base64 = std::make_unique<unsigned char[]>(static_cast<std::size_t>(most));
        EXPECT_EQ(KRTBase64TOByte(text.c_str(), nullptr, base64.get()), most);
        auto hex =
            std::make_unique<unsigned char[]>(static_cast<std::size_t>(KRT_HEX_DECODED_MAX(c)));
        int length = -1;
        KRTHexstrToByte(text.c_str(), &length, hex.get());
        // An odd last digit makes a byte of its own, so 13 characters give 7 bytes.
        EXPECT_EQ(length, KRT_HEX_DECODED_MAX(c));
    }
}

TEST(HostHexEncode, Table) {
    EXPECT_EQ(Hex({0x0A, 0xFF, 0x00}, 3), "0AFF00");
    EXPECT_EQ(Hex({}, 0), "");
    EXPECT_EQ(Hex({0x12, 0x34}, -1), "");
    EXPECT_EQ(Hex({0x12, 0x34}, INT_MIN), "");
    EXPECT_EQ(Hex({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, 8), "0123456789ABCDEF");
    // The length argument decides and not the size of the data: the second byte is left out.
    EXPECT_EQ(Hex({0x12, 0x34}, 1), "12");
    char text[2] = {'X', 'X'};
    EXPECT_EQ(KRTByteToHexstr(nullptr, 5, text), 0);
    EXPECT_EQ(text[0], '\0');
    const unsigned char byte = 1;
    EXPECT_EQ(KRTByteToHexstr(&byte, 1, nullptr), 0);
}

Bytes Unhex(const std::string &text, int *count) {
    // (size + 1) / 2 counts an odd last digit as a whole byte: "ABC" needs 2, and the block has
    // one more.
    auto data = std::make_unique<std::uint8_t[]>((text.size() + 1) / 2 + 1);
    const auto input = ExactText(text);
    *count = -12345;
    // The return value is 0 in every test here, on null pointers as well, so only the count tells
    // how much was decoded.
    EXPECT_EQ(KRTHexstrToByte(input.get(), count, data.get()), 0);
    if (*count < 0) return {};
    return Bytes(data.get(), data.get() + *count);
}

TEST(HostHexDecode, Table) {
    struct Case {
        const char *name;
        std::string text;
        Bytes bytes;
    };
    // Each character becomes its code minus 48 up to '9' and minus 55 above it, after
    // upper-casing, and the two halves are joined in 8 bits. At an odd end the NUL gives 0 - 48 =
    // 0xD0, so "ABC" ends in 0xC0 | 0xD0 = 0xD0. For "Gz", 16 << 4 leaves the 8 bits and only 35 =
    // 0x23 remains. The high bytes give 0x90 | 0xC8 = 0xD8.
    const Case cases[] = {
        {"lower case", "0aff00", {0x0A, 0xFF, 0x00}},
        {"upper case", "0AFF00", {0x0A, 0xFF, 0x00}},
        {"odd length: the NUL stands for 0xD0", "ABC", {0xAB, 0xD0}},
        {"one digit", "7", {0x70 | 0xD0}},
        {"empty text", "", {}},
        {"every digit",
         "0123456789abcdefABCDEF",
         {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xAB, 0xCD, 0xEF}},
        // Nothing is validated: G is 71 - 55 = 16, z upper-cased is 90 - 55 = 35; a blank is
        // 32 - 48 = 0xF0 in 8 bits.
        {"G and z", "Gz", {static_cast<std::uint8_t>((16 << 4) | 35)}},
        {"blanks", "  ", {0xF0}},
        {"colon", ":0", {0x30}},
        // Bytes 0x80 to 0xFF are taken as unsigned: above '9', so minus 55.
        {"high bytes", "\x80\xff", {static_cast<std::uint8_t>(((0x80 - 55) << 4) | (0xFF - 55))}},
    };
    for (const Case &c : cases) {
        int count = -1;
        EXPECT_EQ(Unhex(c.text, &count), c.bytes) << c.name;
        EXPECT_EQ(count, static_cast<int>(c.bytes.size())) << c.name;
    }
}

TEST(HostHexDecode, TextsLongerThan32766CharactersAreConverted) {
    // The lengths lie on both sides of 32767 and reach beyond 65535, where a 16-bit length or
    // index would wrap.
    for (std::size_t length : {32766u, 32767u, 32768u, 40000u, 40001u, 65536u, 100001u}) {
        std::string text;
        Bytes expected;
        for (std::size_t i = 0; i < length / 2; ++i) {
            // 7 is odd, so the bytes run through all 256 values before they repeat.
            const auto byte = static_cast<std::uint8_t>(i * 7);
            static const char digits[] = "0123456789ABCDEF";
            text += digits[byte >> 4];
            text += digits[byte & 15];
            expected.push_back(byte);
        }
        if (length % 2 == 1) {
            text += '5';
            // The unpaired '5' is joined with the 0xD0 of the NUL, as in the table above.
            expected.push_back(0x50 | 0xD0);
        }
        int count = -1;
        EXPECT_EQ(Unhex(text, &count), expected) << length;
        EXPECT_EQ(count, static_cast<int>((length + 1) / 2)) << length;
    }
}

TEST(HostHexDecode, NullPointers) {
    int count = -1;
    unsigned char data[2] = {0xEE, 0xEE};
    EXPECT_EQ(KRTHexstrToByte(nullptr, &count, data), 0);
    EXPECT_EQ(count, 0);
    count = -1;
    EXPECT_EQ(KRTHexstrToByte("0A", &count, nullptr), 0);
    // With nowhere to write, the count is 0 and not the 1 that the text would give.
    EXPECT_EQ(count, 0);
    EXPECT_EQ(KRTHexstrToByte("0A", nullptr, data), 0);
    EXPECT_EQ(data[0], 0x0A);
    // One pair of digits writes one byte and no terminator after it, since the output is binary.
    EXPECT_EQ(data[1], 0xEE);
}

TEST(HostHex, RoundTrip) {
    Bytes all(256);
    // The values run downwards, so no byte equals its own index.
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(255 - i);
    int count = -1;
    EXPECT_EQ(Unhex(Hex(all, 256), &count), all);
    EXPECT_EQ(count, 256);
}

}  // namespace
