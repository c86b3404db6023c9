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

} // namespace
