#include "rate_limiter.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, AllowsABurstThenRefillsAtTheMinuteRate)
{
    RateLimiter limiter(6); // one token every 10 s
    const auto t0 = RateLimiter::Clock::time_point() + 1h;
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(limiter.Allow("10.0.0.1", t0)) << i;
    EXPECT_FALSE(limiter.Allow("10.0.0.1", t0));
    EXPECT_TRUE(limiter.Allow("10.0.0.2", t0)); // another address has its own bucket
    EXPECT_FALSE(limiter.Allow("10.0.0.1", t0 + 9s));
    EXPECT_TRUE(limiter.Allow("10.0.0.1", t0 + 10s));
    EXPECT_FALSE(limiter.Allow("10.0.0.1", t0 + 10s));
    // Long idle refills to the burst, not beyond.
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(limiter.Allow("10.0.0.1", t0 + 1h)) << i;
    EXPECT_FALSE(limiter.Allow("10.0.0.1", t0 + 1h));
}

TEST(RateLimiter, ZeroLiftsTheLimit)
{
    RateLimiter limiter(0);
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(limiter.Allow("10.0.0.1"));
}

} // namespace
