/*
 * Feeds Set-Cookie values straight into a CookieStore, with no server involved, and compares the
 * Cookie header value it then offers for a second request. The table cases each get a fresh store
 * and one Receive call, while the last test builds up state over several calls. Both tests read
 * the clock once and pass that time in, so expiry depends on the arguments and not on how fast the
 * test runs.
 */
#include "net/cookie_store.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Cookie matching, on the store itself: what a response to one request lets later requests
// carry.
struct CookieCase
{
    // Becomes the end of the generated test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char *name;
    const char *setCookie;
    const char *fromHost;
    const char *fromPath;
    const char *toHost;
    const char *toPath;
    // The whole header value; an empty string means that no cookie applies.
    const char *expected;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// the raw bytes of the struct.
void PrintTo(const CookieCase &c, std::ostream *os)
{
    *os << c.name;
}

class CookieMatching : public testing::TestWithParam<CookieCase>
{
};

TEST_P(CookieMatching, SendsWhatAppliesToTheRequest)
{
    const CookieCase &c = GetParam();
    CookieStore store;
    const auto now = std::chrono::system_clock::now();
    store.Receive(c.setCookie, false, c.fromHost, c.fromPath, now);
    EXPECT_EQ(store.HeaderFor(c.toHost, c.toPath, now), c.expected);
}

// Two rules traced: a cookie set from /hakodrop_ranking/x.php without a Path covers
// /hakodrop_ranking/y.php but not /other/y.php. The text "example.com" ends in "ample.com", but
// not after a dot, so that Domain is refused even for the host that sent it.
INSTANTIATE_TEST_SUITE_P(
    Table, CookieMatching,
    testing::Values(
        CookieCase {"HostOnly", "k=v", "rank.example", "/", "rank.example", "/", "k=v"},
        CookieCase {"HostOnlyNotToSubdomain", "k=v", "example.com", "/", "a.example.com", "/", ""},
        CookieCase {"HostCaseIgnored", "k=v", "Rank.Example", "/", "rank.example", "/x", "k=v"},
        CookieCase {"DomainToSubdomain", "k=v; Domain=.Example.com", "www.example.com", "/",
                    "a.example.com", "/", "k=v"},
        CookieCase {"DomainOfAnotherSite", "k=v; Domain=other.com", "www.example.com", "/",
                    "other.com", "/", ""},
        CookieCase {"DomainSuffixIsNotEnough", "k=v; Domain=ample.com", "example.com", "/",
                    "example.com", "/", ""},
        CookieCase {"DefaultPathIsTheDirectory", "k=v", "h", "/hakodrop_ranking/x.php", "h",
                    "/hakodrop_ranking/y.php", "k=v"},
        CookieCase {"DefaultPathExcludesOthers", "k=v", "h", "/hakodrop_ranking/x.php", "h",
                    "/other/y.php", ""},
        CookieCase {"PathIsNotAPrefixOfAName", "k=v; Path=/hako", "h", "/", "h",
                    "/hakodrop_ranking/x.php", ""},
        CookieCase {"PathWithSlash", "k=v; Path=/hakodrop_ranking/", "h", "/", "h",
                    "/hakodrop_ranking/x.php", "k=v"},
        CookieCase {"SecureNeverSentOverHttp", "k=v; Secure", "h", "/", "h", "/", ""},
        CookieCase {"ExpiredDateDeletes", "k=v; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "h", "/",
                    "h", "/", ""},
        CookieCase {"FutureDateKeeps", "k=v; Expires=Wed, 09-Jun-2121 10:18:14 GMT", "h", "/", "h",
                    "/", "k=v"},
        // Years beyond what the clock's time points hold, both ways.
        CookieCase {"FarFutureDateKeeps", "k=v; Expires=Fri, 31 Dec 9999 23:59:59 GMT", "h", "/",
                    "h", "/", "k=v"},
        CookieCase {"FarPastDateDeletes", "k=v; Expires=Mon, 01 Jan 1601 00:00:00 GMT", "h", "/",
                    "h", "/", ""},
        CookieCase {"MaxAgeBeforeExpires", "k=v; Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:01 GMT",
                    "h", "/", "h", "/", "k=v"},
        CookieCase {"NegativeMaxAge", "k=v; Max-Age=-1", "h", "/", "h", "/", ""},
        CookieCase {"NoEqualsSignIgnored", "junk; Path=/", "h", "/", "h", "/", ""}),
    [](const testing::TestParamInfo<CookieCase> &tested) { return tested.param.name; });

TEST(CookieStore, ReplacesByNameDomainAndPathAndExpiresWithTime)
{
    CookieStore store;
    const auto now = std::chrono::system_clock::now();
    store.Receive("a=1; Path=/", false, "h", "/", now);
    // Lives until now + 10s, so the first lookup below still sees it and the one at now + 11s does
    // not.
    store.Receive("b=2; Path=/; Max-Age=10", false, "h", "/", now);
    store.Receive("c=3; Path=/hakodrop_ranking", false, "h", "/", now);
    // Same name, host and path as the first cookie, so its value changes from 1 to 4 and no second
    // "a" appears.
    store.Receive("a=4; Path=/", false, "h", "/", now);
    // The longer path first, then in order of creation; a replaced cookie keeps its place.
    EXPECT_EQ(store.HeaderFor("h", "/hakodrop_ranking/x", now), "c=3; a=4; b=2");
    EXPECT_EQ(store.HeaderFor("h", "/hakodrop_ranking/x", now + 11s), "c=3; a=4");
}

} // namespace
