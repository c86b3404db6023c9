#include "game/random.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <set>

namespace {

TEST(RandomBelow, FollowsTheGeneratorFromAFixedSeed)
{
    // Worked out independently of this code: state := state * 134775813 + 1 mod 2^32, draw :=
    // high 32 bits of (uint32)N * state, read as signed.
    struct Draw
    {
        int32_t bound, result;
        uint32_t state;
    };
    const Draw draws[] = {
        {12, 10, 3914435840u},
        {6, 0, 55296257u},
        {60, 11, 805783814u},
        {0, 0, 704349471u},
        {1, 0, 2743440796u},
        {2, 1, 2678086669u},
        {-1, 369131585, 369131586u},
        {-100, -1036744449, 3258222923u},
        {INT32_MAX, 1108651323, 2217302648u},
        {INT32_MIN, 1033523756, 2067047513u},
    };
    RandomGenerator generator;
    generator.RandomState = 75907123u; // 21:05:07.123 UTC
    for (const Draw &draw : draws) {
        EXPECT_EQ(generator.RandomBelow(draw.bound), draw.result) << draw.bound;
        EXPECT_EQ(generator.RandomState, draw.state) << draw.bound;
    }
}

TEST(RandomBelow, SmallAndNegativeBoundsOverManyDraws)
{
    RandomGenerator generator;
    generator.RandomState = 1;
    std::set<int32_t> belowTwo;
    bool negativeSeen = false;
    for (int i = 0; i < 1000; ++i) {
        const uint32_t before = generator.RandomState;
        EXPECT_EQ(generator.RandomBelow(0), 0);
        EXPECT_NE(generator.RandomState, before); // a zero bound still advances the state
        EXPECT_EQ(generator.RandomBelow(1), 0);
        belowTwo.insert(generator.RandomBelow(2));
        negativeSeen |= generator.RandomBelow(-1) < 0;
    }
    EXPECT_EQ(belowTwo, (std::set<int32_t> {0, 1}));
    EXPECT_TRUE(negativeSeen);
}

TEST(SeedRandom, UsesTheUtcTimeOfDayInMilliseconds)
{
    struct Case
    {
        QDateTime time;
        uint32_t milliseconds;
    };
    const Case cases[] = {
        {QDateTime(QDate(2026, 12, 15), QTime(21, 5, 7, 123), Qt::UTC), 75907123u},
        {QDateTime(QDate(2026, 12, 15), QTime(0, 0), Qt::UTC), 0u},
        {QDateTime(QDate(2026, 12, 15), QTime(23, 59, 59, 999), Qt::UTC), 86399999u},
        // Nine hours ahead of UTC, early in the morning: still the evening before in UTC.
        {QDateTime(QDate(2026, 12, 16), QTime(6, 5, 7, 123), Qt::OffsetFromUTC, 9 * 3600),
         75907123u},
        {QDateTime(QDate(2026, 12, 15), QTime(12, 0), Qt::OffsetFromUTC, -5 * 3600),
         17u * 3600u * 1000u},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MillisecondsSinceUtcMidnight(c.time), c.milliseconds)
            << c.time.toString(Qt::ISODateWithMs).toStdString();

    // The program's generator draws what a generator of that state draws.
    SeedRandom(MillisecondsSinceUtcMidnight(cases[0].time));
    EXPECT_EQ(RandomBelow(12), 10);
    EXPECT_EQ(RandomBelow(6), 0);
    EXPECT_EQ(RandomBelow(60), 11);
}

} // namespace
