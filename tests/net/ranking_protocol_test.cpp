/*
 * Pins the exact text exchanged with the ranking server: how a value is percent-encoded, how a
 * row's body splits into rank, name and points, how the two request targets are built, and which
 * answer accepts a registration. The functions tested are plain string functions, so no connection
 * is opened. Encoding is checked alone in a table first, then again inside the registration
 * target.
 */
#include "net/ranking_protocol.h"

#include <gtest/gtest.h>

namespace {

struct EncodeCase
{
    std::string input;
    std::string expected;
};

class EncodeQueryValueTest : public testing::TestWithParam<EncodeCase>
{
};

TEST_P(EncodeQueryValueTest, EncodesEveryByteButTheUnreservedOnes)
{
    EXPECT_EQ(EncodeQueryValue(GetParam().input), GetParam().expected);
}

// The case that begins with a zero byte passes its length of 3, since a plain C string would end
// at that byte and test an empty input instead.
INSTANTIATE_TEST_SUITE_P(Table, EncodeQueryValueTest,
                         testing::Values(
                             // 名前 in CP932: the last byte is the letter O and stays as it is.
                             EncodeCase {"\x96\xBC\x91\x4F", "%96%BC%91O"},
                             // 表: a trail byte of 0x5C is a byte like any other, not a backslash.
                             EncodeCase {"\x95\x5C", "%95%5C"},
                             EncodeCase {"x&y=z#w", "x%26y%3Dz%23w"}, EncodeCase {" ", "%20"},
                             EncodeCase {"a+b", "a%2Bb"}, EncodeCase {"-12", "-12"},
                             EncodeCase {"Az09-._~", "Az09-._~"}, EncodeCase {"/?%", "%2F%3F%25"},
                             EncodeCase {std::string("\x00\x7F\xFF", 3), "%00%7F%FF"},
                             EncodeCase {"", ""}));

struct SplitCase
{
    std::string body;
    RankingRow expected;
};

class SplitRankingRowTest : public testing::TestWithParam<SplitCase>
{
};

TEST_P(SplitRankingRowTest, SplitsAtTheFirstTwoTabsOnly)
{
    const RankingRow row = SplitRankingRow(GetParam().body);
    EXPECT_EQ(row.rank, GetParam().expected.rank);
    EXPECT_EQ(row.name, GetParam().expected.name);
    EXPECT_EQ(row.points, GetParam().expected.points);
}

// Missing fields come out as empty strings instead of failing. Nothing is trimmed, so
// "4\tDan\t300\r\n" keeps its line end in the points, and a third tab stays there too.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitRankingRowTest,
    testing::Values(SplitCase {"1\tAlice\t5000", {"1", "Alice", "5000"}},
                    SplitCase {"no tab here", {"no tab here", "", ""}},
                    SplitCase {"2\tBob", {"2", "Bob", ""}},
                    SplitCase {"3\tCarol\t400\textra", {"3", "Carol", "400\textra"}},
                    SplitCase {"4\tDan\t300\r\n", {"4", "Dan", "300\r\n"}},
                    SplitCase {" 5 \t Eve \t", {" 5 ", " Eve ", ""}},
                    SplitCase {"\t\t", {"", "", ""}}, SplitCase {"", {"", "", ""}}));

TEST(RankingTargets, RowTargetCarriesTheIndexInDecimal)
{
    EXPECT_EQ(RankingRowTarget(0), "/hakodrop_ranking/get_top30ranking.php?num=0");
    EXPECT_EQ(RankingRowTarget(29), "/hakodrop_ranking/get_top30ranking.php?num=29");
}

TEST(RankingTargets, RegistrationTargetEncodesEveryValueInKeyOrder)
{
    // An empty age still sends its key as "age=", so the list of keys stays the same for each
    // registration.
    EXPECT_EQ(RegistrationTarget(1234, "\x96\xBC\x91\x4F", "", -1, "x&y=z#w a", 87),
              "/hakodrop_ranking/post_ranking.php?point=1234&name=%96%BC%91O&age=&sex=-1"
              "&comment=x%26y%3Dz%23w%20a&percent=87");
    // 4294967295 is the largest 32-bit unsigned value; formatted as signed it would turn into -1.
    EXPECT_EQ(RegistrationTarget(4294967295u, "", "2x", 2, "", 100),
              "/hakodrop_ranking/post_ranking.php?point=4294967295&name=&age=2x&sex=2"
              "&comment=&percent=100");
}

TEST(RegistrationAnswer, OnlyTheExactThreeBytesAreAccepted)
{
    EXPECT_TRUE(IsRegistrationAccepted("OK."));
    // The body is streamed into the message because a failure inside the loop would not otherwise
    // say which string was accepted.
    for (const char *body : {"OK.\r\n", "ok.", "OK", "", " OK.", "OK.."})
        EXPECT_FALSE(IsRegistrationAccepted(body)) << body;
}

} // namespace
