#include "platform/cp932.h"

#include <gtest/gtest.h>

namespace {

std::string Bytes(std::initializer_list<unsigned char> list)
{
    return std::string(list.begin(), list.end());
}

struct Cp932Case
{
    const char16_t *text;
    std::string bytes;
};

class Cp932RoundTrip : public testing::TestWithParam<Cp932Case>
{
};

TEST_P(Cp932RoundTrip, EncodesAndDecodes)
{
    const QString text = QString::fromUtf16(GetParam().text);
    EXPECT_EQ(ToCp932(text), GetParam().bytes);
    EXPECT_EQ(FromCp932(GetParam().bytes), text);
    EXPECT_EQ(Cp932Length(text), static_cast<qsizetype>(GetParam().bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Characters, Cp932RoundTrip,
    testing::Values(Cp932Case {u"名前", Bytes({0x96, 0xBC, 0x91, 0x4F})},
                    // The trail byte is a backslash in ASCII and must stay part of the character.
                    Cp932Case {u"表", Bytes({0x95, 0x5C})},
                    // Where CP932 and plain Shift_JIS differ.
                    Cp932Case {u"～", Bytes({0x81, 0x60})}, Cp932Case {u"①", Bytes({0x87, 0x40})},
                    Cp932Case {u"－", Bytes({0x81, 0x7C})}, Cp932Case {u"ｱｲ", Bytes({0xB1, 0xB2})},
                    Cp932Case {u"a\\~", "a\\~"}, Cp932Case {u"", ""}));

TEST(Cp932, UnmappableCharacterBecomesOneQuestionMarkEach)
{
    // é and € have no CP932 form; the emoji is a surrogate pair but still one character.
    EXPECT_EQ(ToCp932(QString::fromUtf16(u"aé€😀b")), "a???b");
    EXPECT_EQ(Cp932Length(QString::fromUtf16(u"名é")), 3);
}

TEST(Cp932, InvalidBytesDecodeToReplacementCharacter)
{
    // 0xA0 starts no character; 0x81 followed by a control byte is no pair, and the control byte
    // itself survives; a lead byte at the very end is cut.
    EXPECT_EQ(FromCp932(Bytes({'a', 0xA0, 'b'})), QString::fromUtf16(u"a\uFFFDb"));
    EXPECT_EQ(FromCp932(Bytes({0x81, 0x0A, 'c'})), QString::fromUtf16(u"\uFFFD\nc"));
    EXPECT_EQ(FromCp932(Bytes({'x', 0x96})), QString::fromUtf16(u"x\uFFFD"));
}

} // namespace
