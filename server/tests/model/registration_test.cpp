/*
 * Checks how query strings become either a parsed value or a rejection with a status and a reason,
 * by calling the parsers directly with no server or database behind them. Most registration cases
 * start from one acceptable query and swap a single value, so a refusal can be put down to that
 * value. The table of rules runs through one parameterized test, while missing or doubled fields,
 * the plus sign and the row index have tests of their own.
 */
#include "model/registration.h"

#include <gtest/gtest.h>

namespace {

// A registration the game could send, with one field replaced.
std::string Query(std::string_view key, std::string_view value)
{
    // The value goes in unescaped, so callers write percent-escapes themselves and can slip in
    // further fields: "10&point=20" for point yields "point=10&point=20&name=Alice" and so on. A
    // key that matches none of the six leaves the query as it was.
    std::string q;
    for (const auto &[k, v] :
         {std::pair {"point", "1000"}, std::pair {"name", "Alice"}, std::pair {"age", "20"},
          std::pair {"sex", "1"}, std::pair {"comment", "hello%20world"},
          std::pair {"percent", "85"}}) {
        if (!q.empty())
            q += '&';
        q += k;
        q += '=';
        // The key is a string_view, so this compares the characters and not the pointers.
        q += k == key ? value : std::string_view(v);
    }
    return q;
}

TEST(RegistrationQuery, AcceptsWhatTheGameSends)
{
    // The escaped &, = and # in the comment must be decoded only after the fields are split;
    // decoded earlier, "x&y=z#w" would break into two fields. An empty age is accepted, but the
    // field itself is present.
    const auto r = ParseRegistrationQuery(
        "point=2340&name=%96%BC%91O&age=&sex=-1&comment=x%26y%3Dz%23w&percent=100");
    ASSERT_TRUE(r.value) << r.rejection.reason;
    EXPECT_EQ(r.value->points, 2340u);
    EXPECT_EQ(r.value->name, "\x96\xBC\x91O");
    EXPECT_EQ(r.value->age, "");
    EXPECT_EQ(r.value->sex, -1);
    EXPECT_EQ(r.value->comment, "x&y=z#w");
    EXPECT_EQ(r.value->percent, 100u);
}

TEST(RegistrationQuery, MaximumPointsFollowFromThePacingOfAGame)
{
    // 195 hits at most (one start every 150 ms up to 29 s, plus the hit that ends the game),
    // scaled by 1.2 and then by 10.
    EXPECT_EQ(kMaxHits, 195u);
    // Starts at 0, 150, ... 28950 ms make 194, and the ending hit makes 195; 195 * 1.2 = 234,
    // times 10 is 2340.
    EXPECT_EQ(kMaxPoints, 2340u);
}

struct Case
{
    const char *key;
    // Raw query text, percent-escapes included, since it is pasted into the query as it stands.
    std::string value;
    bool accepted;
    const char *reason; // a part of the reason phrase
};

class RegistrationRule : public testing::TestWithParam<Case>
{
};

TEST_P(RegistrationRule, IsChecked)
{
    const Case &c = GetParam();
    const auto r = ParseRegistrationQuery(Query(c.key, c.value));
    EXPECT_EQ(r.value.has_value(), c.accepted) << c.key << "=" << c.value;
    // An accepted row leaves its reason empty. A refused row needs a real one, because searching
    // for an empty string succeeds on any text.
    if (!c.accepted) {
        EXPECT_EQ(r.rejection.status, 400u);
        EXPECT_NE(r.rejection.reason.find(c.reason), std::string::npos) << r.rejection.reason;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegistrationRule,
    testing::Values(
        Case {"point", "0", true, ""}, Case {"point", "2340", true, ""},
        Case {"point", "2350", false, "most a game can give"},
        Case {"point", "15", false, "multiple of 10"}, Case {"point", "-10", false, "whole number"},
        Case {"point", "1e3", false, "whole number"}, Case {"point", "010", false, "whole number"},
        Case {"point", "", false, "whole number"},
        Case {"point", "99999999999999999999", false, "whole number"},
        Case {"percent", "0", true, ""}, Case {"percent", "100", true, ""},
        Case {"percent", "101", false, "0 to 100"}, Case {"percent", "-1", false, "0 to 100"},
        Case {"percent", "5.5", false, "0 to 100"}, Case {"sex", "-1", true, ""},
        Case {"sex", "0", true, ""}, Case {"sex", "2", true, ""},
        Case {"sex", "3", false, "-1, 0, 1 or 2"}, Case {"sex", "", false, "-1, 0, 1 or 2"},
        Case {"sex", "%2D1", true, ""}, Case {"name", std::string(50, 'a'), true, ""},
        Case {"name", std::string(51, 'a'), false, "Name is longer than 50 bytes"},
        // 25 double-byte characters are 50 bytes; 26 are too many.
        Case {"name",
              [] {
                  std::string s;
                  // Six characters of query but two bytes once decoded: the 150 characters built
                  // here pass because the limit counts decoded bytes.
                  for (int i = 0; i < 25; ++i)
                      s += "%82%A0";
                  return s;
              }(),
              true, ""},
        Case {"name",
              [] {
                  std::string s;
                  // 52 bytes decoded, though only 26 characters, so a limit counted in characters
                  // would wrongly let it through.
                  for (int i = 0; i < 26; ++i)
                      s += "%82%A0";
                  return s;
              }(),
              false, "longer than 50"},
        Case {"name", "", true, ""}, Case {"age", "abc", true, ""},
        Case {"age", "1234", false, "Age is longer than 3 bytes"},
        Case {"comment", std::string(500, 'c'), true, ""},
        Case {"comment", std::string(501, 'c'), false, "Comment is longer than 500 bytes"},
        Case {"name", "a%09b", false, "control characters"},
        Case {"comment", "line%0D%0Abreak", false, "control characters"},
        Case {"name", "a%00b", false, "control characters"},
        Case {"name", "del%7F", false, "control characters"},
        Case {"name", "%82", false, "not valid"}, // a lead byte alone
        Case {"name", "%80", false, "not valid"}, // never a character
        Case {"name", "%FD", false, "not valid"},
        Case {"name", "%85%40", false, "not valid"}, // an unassigned code
        Case {"name", "%95%5C", true, ""}, // 表: its second byte is a backslash
        Case {"name", "%B1", true, ""}, // a half-width katakana
        Case {"name", "50%", false, "percent-escape"}, Case {"name", "%4", false, "percent-escape"},
        Case {"name", "%G0", false, "percent-escape"}, Case {"comment", "a+b", true, ""}));

TEST(RegistrationQuery, RefusesMissingAndDoubledFields)
{
    EXPECT_EQ(ParseRegistrationQuery("point=10&name=a&age=1&sex=0&comment=").rejection.reason,
              "Missing field: percent");
    // Both values are acceptable alone, so the repetition itself is what gets refused.
    const auto twice = ParseRegistrationQuery(Query("point", "10&point=20"));
    EXPECT_FALSE(twice.value);
    EXPECT_EQ(twice.rejection.reason, "Field given twice: point");
    // The key goes into the status line: cut short, and never a control byte in it.
    const std::string longKey(5000, 'k');
    // An unknown key is refused too when doubled, and its first 32 bytes are kept before the dots.
    EXPECT_EQ(ParseRegistrationQuery(Query("name", "a&" + longKey + "=1&" + longKey + "=2"))
                  .rejection.reason,
              "Field given twice: " + std::string(32, 'k') + "...");
    // These are raw bytes, not escapes; each of the five after the x turns into one question mark.
    EXPECT_EQ(ParseRegistrationQuery(Query("name", "a&x\r\n\x01\x7F\x95=1&x\r\n\x01\x7F\x95=2"))
                  .rejection.reason,
              "Field given twice: x?????");
    // A piece without an equals sign spoils an otherwise acceptable query.
    EXPECT_FALSE(ParseRegistrationQuery(Query("name", "a") + "&junk").value);
}

TEST(RegistrationQuery, PlusStaysAPlus)
{
    // Form encoding would read the plus as a space; here only %20 becomes one.
    const auto r = ParseRegistrationQuery(Query("comment", "a+b%20c"));
    ASSERT_TRUE(r.value);
    EXPECT_EQ(r.value->comment, "a+b c");
}

TEST(RowQuery, TakesAnIndexUpToTheCap)
{
    EXPECT_EQ(ParseRowQuery("num=0").value, 0);
    EXPECT_EQ(ParseRowQuery("num=29").value, 29);
    EXPECT_EQ(ParseRowQuery("num=999").value, 999);
    // Beside other fields or escaped, the number is read the same way.
    EXPECT_EQ(ParseRowQuery("x=1&num=3").value, 3);
    // %30 is the digit 0, so the number reads as 10.
    EXPECT_EQ(ParseRowQuery("num=1%30").value, 10);
    EXPECT_EQ(ParseRowQuery("num=7&").value, 7);
    // Covers a missing, empty, doubled or misnamed field, numbers out of range or with a leading
    // zero, trailing characters and cut-off escapes.
    for (const char *bad : {"", "num=", "num=-1", "num=1000", "num=abc", "num=1x", "num=01",
                            "num=1&num=2", "n=1", "num=1=2", "num=%", "num=1%3"}) {
        const auto r = ParseRowQuery(bad);
        EXPECT_FALSE(r.value) << bad;
        EXPECT_EQ(r.rejection.status, 400u) << bad;
    }
}

} // namespace
