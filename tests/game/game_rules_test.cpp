#include "game/game_rules.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ClockText, CutsToWholeSecondsAndNeverGoesBelowZero)
{
    const std::pair<qint64, const char *> cases[] = {
        {30000, "00:30"},  {29999, "00:29"}, {2000, "00:02"},   {1999, "00:01"},
        {1000, "00:01"},   {999, "00:00"},   {0, "00:00"},      {-1, "00:00"},
        {-61000, "00:00"}, {61000, "01:01"}, {599999, "09:59"},
    };
    for (const auto &[remaining, text] : cases)
        EXPECT_EQ(ClockText(remaining), QString::fromLatin1(text)) << remaining;
}

// The game ends at the first clock update that reads 00:00. The ranking server's cap on points
// counts hits up to kLastPlayingMs into play: the clock must still read 00:01 there, and 00:00 a
// millisecond later.
TEST(ClockText, ReadsZeroFirstJustAfterTheLastPlayingMoment)
{
    EXPECT_EQ(ClockText(kGameLengthMs - kLastPlayingMs), QStringLiteral("00:01"));
    EXPECT_EQ(ClockText(kGameLengthMs - kLastPlayingMs - 1), QStringLiteral("00:00"));
}

TEST(StatusText, JoinsTheCountsAndTheClock)
{
    EXPECT_EQ(StatusText(12, 3, ClockText(17400)),
              QStringLiteral("correct clicks 12 / miss clicks 3 / remain time 00:17"));
    EXPECT_EQ(StatusText(0, 0, ClockText(kGameLengthMs)),
              QStringLiteral("correct clicks 0 / miss clicks 0 / remain time 00:30"));
    EXPECT_EQ(
        StatusText(4294967295u, 1000000, QStringLiteral("00:00")),
        QStringLiteral("correct clicks 4294967295 / miss clicks 1000000 / remain time 00:00"));
}

TEST(HitPercentage, KnownCounts)
{
    struct Case
    {
        uint32_t hits, misses, percent;
    };
    const Case cases[] = {
        {0, 0, 0},
        {5, 0, 100},
        {0, 5, 0},
        {1, 2, 33},
        {2, 1, 66},
        {7, 3, 70},
        {53, 47, 52},
        {59, 41, 58},
        {106, 94, 52},
        {118, 82, 58},
        {29, 71, 29},
        {57, 43, 57},
        {58, 42, 58},
        {29, 21, 58},
        {4294967295u, 0, 100},
        {4294967295u, 4294967295u, 50},
        {1, 4294967295u, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(HitPercentage(c.hits, c.misses), c.percent) << c.hits << " / " << c.misses;
}

TEST(HitPercentage, EveryTotalUpToAThousand)
{
    // The whole part of 100 * hits / total, except that exactly 53/100 and 59/100 land one
    // below: the extended-precision quotient of those is just under the true value.
    for (uint32_t total = 1; total <= 1000; ++total) {
        for (uint32_t hits = 0; hits <= total; ++hits) {
            uint32_t expected = 100 * hits / total;
            if (100 * hits == 53 * total || 100 * hits == 59 * total)
                --expected;
            ASSERT_EQ(HitPercentage(hits, total - hits), expected) << hits << " of " << total;
        }
    }
}

} // namespace

TEST(NextTop, MovesByStepTimesSpeedWithinTheFallRange)
{
    struct Case
    {
        int top;
        int32_t step, speed;
        int expected;
    };
    const Case cases[] = {
        {-70, 11, 5, -15},
        {600, 0, 5, 600},
        {660, 2, 5, 670}, // stays: only beyond 670 restarts
        {660, 11, 5, 671}, // beyond: held at 671, restarted by the caller
        {-70, -3, 7, -70}, // a negative draw never lifts a box above its start
        {0, INT32_MAX, INT32_MAX, 671},
        {0, INT32_MIN, INT32_MAX, -70},
        {0, INT32_MIN, INT32_MIN, 671},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NextTop(c.top, c.step, c.speed), c.expected)
            << c.top << " + " << c.step << " * " << c.speed;
}

TEST(FallIntervalMs, AddsFiftyAndStaysWithinWhatATimerTakes)
{
    EXPECT_EQ(FallIntervalMs(0), 50);
    EXPECT_EQ(FallIntervalMs(59), 109);
    EXPECT_EQ(FallIntervalMs(-1), 50);
    EXPECT_EQ(FallIntervalMs(INT32_MIN), 50);
    EXPECT_EQ(FallIntervalMs(INT32_MAX), std::numeric_limits<int>::max());
}
