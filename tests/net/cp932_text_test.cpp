#include "net/cp932_text.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase
{
    std::string bytes;
    std::string lenient; // UTF-8
    bool valid; // the strict conversion gives the same text
};

class Cp932Decode : public testing::TestWithParam<DecodeCase>
{
};

TEST_P(Cp932Decode, StrictRefusesWhatLenientReplaces)
{
    const DecodeCase &c = GetParam();
    EXPECT_EQ(Cp932ToUtf8Lenient(c.bytes), c.lenient);
    const auto strict = Cp932ToUtf8(c.bytes);
    EXPECT_EQ(strict.has_value(), c.valid);
    if (strict) {
        EXPECT_EQ(*strict, c.lenient);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cp932Decode,
    testing::Values(DecodeCase {"\x96\xBC\x91\x4F", "名前", true},
                    // A trail byte of 0x5C is part of its character, not a backslash.
                    DecodeCase {"\x95\x5C", "表", true},
                    // Where CP932 and plain Shift_JIS differ.
                    DecodeCase {"\x81\x60\x87\x40", "～①", true},
                    DecodeCase {"\xB1\xB2", "ｱｲ", true},
                    DecodeCase {std::string("a\\~\0", 4), std::string("a\\~\0", 4), true},
                    DecodeCase {"", "", true},
                    // One replacement per invalid byte, and the byte after it is read afresh: a
                    // control byte after a lead byte survives, and so does the next character.
                    DecodeCase {"a\xA0!", "a\uFFFD!", false},
                    DecodeCase {"\x81\n\x96\xBC", "\uFFFD\n名", false},
                    DecodeCase {"\x80\xFD\xFE\xFF", "\uFFFD\uFFFD\uFFFD\uFFFD", false},
                    DecodeCase {"x\x96", "x\uFFFD", false}));

struct EncodeCase
{
    std::u32string text;
    std::string bytes;
};

class Cp932Encode : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(Cp932Encode, OneQuestionMarkForEachCharacterWithNoCp932Form)
{
    EXPECT_EQ(Utf32ToCp932(GetParam().text), GetParam().bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Cp932Encode,
    testing::Values(
        EncodeCase {U"名前", "\x96\xBC\x91\x4F"}, EncodeCase {U"表", "\x95\x5C"},
        EncodeCase {U"～①－", "\x81\x60\x87\x40\x81\x7C"},
        EncodeCase {std::u32string(U"a\0b", 3), std::string("a\0b", 3)}, EncodeCase {U"", ""},
        EncodeCase {U"aé€😀b", "a???b"},
        // Code points that are no characters at all: a lone surrogate, beyond U+10FFFF.
        EncodeCase {std::u32string {U'x', char32_t {0xD800}, char32_t {0x110000}, U'y'}, "x??y"},
        // Longer than the converter's buffer, with the misses past its first fill.
        EncodeCase {std::u32string(700, U'表') + U"é" + std::u32string(700, U'a'), []() {
                        std::string bytes;
                        for (int i = 0; i < 700; ++i)
                            bytes += "\x95\x5C";
                        return bytes + "?" + std::string(700, 'a');
                    }()}));

} // namespace
