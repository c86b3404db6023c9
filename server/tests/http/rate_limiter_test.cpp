#include "http/rate_limiter.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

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

TEST(RateLimiter, AnIPv6ClientIsOneBucketForItsWholeSlash64)
{
    RateLimiter limiter(2);
    const auto t0 = RateLimiter::Clock::time_point() + 1h;
    EXPECT_TRUE(limiter.Allow("2001:db8:1:2::1", t0));
    EXPECT_TRUE(limiter.Allow("2001:db8:1:2:ffff:ffff:ffff:ffff", t0));
    EXPECT_FALSE(limiter.Allow("2001:db8:1:2:abcd::99", t0)); // a fresh address, the same client
    EXPECT_TRUE(limiter.Allow("2001:db8:1:3::1", t0)); // the next /64 is another client
}

TEST(ClientKey, IPv4AsItIsIPv6ByItsSlash64)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"192.0.2.7", "192.0.2.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2::", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.7", "192.0.2.7"}, // an IPv4 client on a dual-stack socket
        {"::1", "::/64"},
        {"unknown", "unknown"},
    };
    for (const auto &[address, key] : cases)
        EXPECT_EQ(ClientKey(address), key) << address;
}

TEST(ConnectionsPerClient, AnIPv6ClientIsCappedForItsWholeSlash64)
{
    ConnectionsPerClient open(2);
    EXPECT_TRUE(open.Add("2001:db8:1:2::1"));
    EXPECT_TRUE(open.Add("2001:db8:1:2:ffff::7"));
    EXPECT_FALSE(open.Add("2001:db8:1:2:abcd::99")); // a fresh address, the same client
    EXPECT_TRUE(open.Add("2001:db8:1:3::1")); // the next /64 is another client
    EXPECT_TRUE(open.Add("192.0.2.1"));
    EXPECT_TRUE(open.Add("::ffff:192.0.2.1")); // the same IPv4 client on a dual-stack socket
    EXPECT_FALSE(open.Add("192.0.2.1"));
    // A closed connection gives its client's place back, whichever address of the /64 it had.
    open.Remove("2001:db8:1:2::1");
    EXPECT_TRUE(open.Add("2001:db8:1:2::42"));
    EXPECT_FALSE(open.Add("2001:db8:1:2::43"));
}

TEST(RateLimiter, ZeroLiftsTheLimit)
{
    RateLimiter limiter(0);
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(limiter.Allow("10.0.0.1"));
}

} // namespace
