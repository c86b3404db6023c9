#include "result/scoring.h"

#include <gtest/gtest.h>

namespace {

TEST(ScorePoints, WorkedExamples)
{
    struct Case
    {
        uint32_t hits, misses, percent, points;
    };
    const Case cases[] = {
        {0, 0, 0, 0},      {4, 17, 19, 30},   {9, 41, 18, 80},   {5, 20, 20, 50},
        {49, 51, 49, 490}, {50, 50, 50, 500}, {53, 47, 52, 530}, {30, 10, 75, 300},
        {32, 10, 76, 350}, {39, 10, 79, 420}, {12, 3, 80, 130},  {16, 4, 80, 170},
        {17, 3, 85, 180},  {20, 0, 100, 220}, {9, 0, 100, 90},   {1, 0, 100, 10},
        {18, 3, 85, 210},  {21, 0, 100, 250}, {40, 10, 80, 480},
    };
    for (const Case &c : cases) {
        // The percentages are those the game itself works out for the counts (its own tests hold
        // every total up to a thousand).
        EXPECT_EQ(ScorePoints(c.hits, c.misses, c.percent), c.points)
            << c.hits << " / " << c.misses;
    }
}

TEST(ScorePoints, RuleBoundaries)
{
    struct Case
    {
        uint32_t hits, misses, percent, points;
    };
    const Case cases[] = {
        {100, 0, 19, 900}, // below 20 %: x0.9
        {100, 0, 20, 1000}, // 20 %: plain
        {100, 0, 75, 1000}, // 75 %: plain
        {100, 0, 76, 1100}, // above 75 %: x1.1
        {17, 3, 85, 180}, // 80 % or more but exactly 20 clicks: x1.1
        {12, 3, 80, 130}, // 80 % with 15 clicks: x1.1
        {18, 3, 85, 210}, // 21 clicks: x1.2
        {19, 0, 19, 170}, // 0.9 * 19 = 17.1: the fraction goes before the tenfold
    };
    for (const Case &c : cases)
        EXPECT_EQ(ScorePoints(c.hits, c.misses, c.percent), c.points)
            << c.hits << " / " << c.misses << " at " << c.percent;
}

} // namespace
