#include "base/usable_processors.h"

#include <gtest/gtest.h>

TEST(UsableProcessors, TheMaskLimitedByTheQuotaRoundedUp)
{
    struct Case
    {
        unsigned mask;
        const char *cpuMax;
        unsigned usable;
    };
    const Case cases[] = {
        {15, "max 100000\n", 15}, // no quota
        {15, "", 15}, // no cpu.max (cgroup v1, or the controller off)
        {2, "max 100000\n", 2}, // taskset -c 0,1
        {15, "200000 100000\n", 2}, // CPUQuota=200%
        {15, "150000 100000\n", 2}, // one and a half processors' time: two threads
        {15, "50000 100000\n", 1}, // half of one
        {15, "1000 100000\n", 1},
        {2, "800000 100000\n", 2}, // the mask is the smaller
        {4, "400000 100000", 4}, // no line end
        {0, "max 100000\n", 1}, // never none
        {8, "garbage\n", 8},
        {8, "-100000 100000\n", 8},
        {8, "100000 0\n", 8},
        {8, "100000\n", 8},
        {8, "100000 100000 7\n", 8},
    };
    for (const Case &c : cases)
        EXPECT_EQ(UsableProcessors(c.mask, c.cpuMax), c.usable)
            << c.mask << " processors, cpu.max \"" << c.cpuMax << "\"";
}

// What this process may use is at least one processor and no more than the machine has.
TEST(UsableProcessors, OfThisProcessIsWithinTheMachine)
{
    const unsigned usable = UsableProcessors();
    EXPECT_GE(usable, 1u);
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&mask)));
}
