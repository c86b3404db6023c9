/*
 * Checks how a text argument becomes an integer setting and how a list of such texts fills a
 * Tuning. One parameterized test body compares the parser's result with an optional, so its three
 * tables differ only in data: decimal forms, hexadecimal forms and texts that must be refused. The
 * last test passes whole lists through TuningFromArguments, where a refused text must have the
 * same effect as an absent one.
 */
#include "game/tuning.h"

#include <gtest/gtest.h>

namespace {

struct ArgumentCase
{
    const char *argument;
    std::optional<int32_t> value;
};

class TuningArgument : public testing::TestWithParam<ArgumentCase>
{
};

TEST_P(TuningArgument, HasTheExpectedValue)
{
    // Comparing the optionals checks presence and value together: two empty ones are equal, and an
    // empty one never equals a parsed 0.
    EXPECT_EQ(ParseTuningInteger(GetParam().argument), GetParam().value);
}

constexpr std::nullopt_t kInvalid = std::nullopt;

// Both ends of the 32-bit range are tried with their neighbours: 2147483647 is taken, 2147483648
// is refused instead of wrapping round. Length alone refuses nothing, as the long run of zeros
// before 42 shows.
INSTANTIATE_TEST_SUITE_P(
    Decimal, TuningArgument,
    testing::Values(ArgumentCase {"12", 12}, ArgumentCase {"+12", 12}, ArgumentCase {"-12", -12},
                    ArgumentCase {"0012", 12}, ArgumentCase {"0", 0}, ArgumentCase {"-0", 0},
                    ArgumentCase {"   12", 12}, ArgumentCase {"2147483647", INT32_MAX},
                    ArgumentCase {"-2147483648", INT32_MIN},
                    ArgumentCase {"000000000000000000000042", 42},
                    ArgumentCase {"2147483648", kInvalid}, ArgumentCase {"-2147483649", kInvalid},
                    ArgumentCase {"99999999999999999999", kInvalid}));

// The digits give a 32-bit pattern, not a magnitude, so $FFFFFFFF is -1 although 4294967295 would
// be refused in decimal form.
INSTANTIATE_TEST_SUITE_P(
    Hexadecimal, TuningArgument,
    testing::Values(ArgumentCase {"$1F", 31}, ArgumentCase {"x1F", 31}, ArgumentCase {"X1f", 31},
                    ArgumentCase {"0x1F", 31}, ArgumentCase {"0X1f", 31}, ArgumentCase {" $1f", 31},
                    ArgumentCase {"$FFFFFFFF", -1}, ArgumentCase {"$80000000", INT32_MIN},
                    ArgumentCase {"$7FFFFFFF", INT32_MAX},
                    // Leading zeros do not count towards the eight significant digits.
                    ArgumentCase {"$00000000FFFFFFFF", -1}, ArgumentCase {"0x000000001", 1},
                    ArgumentCase {"$0", 0}, ArgumentCase {"$100000000", kInvalid},
                    ArgumentCase {"$FFFFFFFFF", kInvalid}));

// Spaces may lead but not trail, and a leading tab is refused. A sign cannot be combined with a
// hexadecimal prefix, and a prefix or sign without digits is no number.
INSTANTIATE_TEST_SUITE_P(
    Invalid, TuningArgument,
    testing::Values(ArgumentCase {"12 ", kInvalid}, ArgumentCase {"12abc", kInvalid},
                    ArgumentCase {"12.0", kInvalid}, ArgumentCase {"1e3", kInvalid},
                    ArgumentCase {"1,000", kInvalid}, ArgumentCase {"-$5", kInvalid},
                    ArgumentCase {"-0x5", kInvalid}, ArgumentCase {"+$5", kInvalid},
                    ArgumentCase {"- 5", kInvalid}, ArgumentCase {"$", kInvalid},
                    ArgumentCase {"0x", kInvalid}, ArgumentCase {"+", kInvalid},
                    ArgumentCase {"-", kInvalid}, ArgumentCase {"", kInvalid},
                    ArgumentCase {"   ", kInvalid}, ArgumentCase {"\t12", kInvalid},
                    ArgumentCase {"$1G", kInvalid}, ArgumentCase {"0x 5", kInvalid},
                    ArgumentCase {"00x5", kInvalid},
                    // The same digits in full-width form.
                    ArgumentCase {"１２", kInvalid}, ArgumentCase {"$１F", kInvalid}));

TEST(TuningFromArguments, AbsentOrInvalidArgumentsKeepTheirDefaults)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int32_t step, speed, interval;
    };
    // Arguments count by position, and a refused one does not shift the rest: "bad", "$A", "-1"
    // leaves the step at 12 and gives 10 and -1. A parsed 0 replaces the default, and a fourth
    // argument changes nothing.
    const Case cases[] = {
        {{}, 12, 6, 60},
        {{"3"}, 3, 6, 60},
        {{"3", "4"}, 3, 4, 60},
        {{"3", "4", "5", "6"}, 3, 4, 5},
        {{"bad", "$A", "-1"}, 12, 10, -1},
        {{"0", "", "1.5"}, 0, 6, 60},
    };
    for (const Case &c : cases) {
        const Tuning tuning = TuningFromArguments(c.arguments);
        // The loop runs these same lines for each row, so the printed arguments tell which row
        // failed.
        EXPECT_EQ(tuning.StepRange, c.step) << testing::PrintToString(c.arguments);
        EXPECT_EQ(tuning.SpeedRange, c.speed) << testing::PrintToString(c.arguments);
        EXPECT_EQ(tuning.IntervalRange, c.interval) << testing::PrintToString(c.arguments);
    }
}

} // namespace
