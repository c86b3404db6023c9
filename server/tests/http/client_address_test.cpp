// Which address a request comes from behind a reverse proxy, as a table: no socket, just the peer
// and the two headers.
#include "daemon/command_line.h"
#include "http/client_address.h"

#include <gtest/gtest.h>

namespace {

AddressRanges Ranges(std::initializer_list<const char *> texts)
{
    std::vector<AddressRange> ranges;
    for (const char *text : texts)
        ranges.push_back(AddressRange::Parse(text).value());
    return AddressRanges(std::move(ranges));
}

TEST(AddressRange, ParsesAddressesAndNetworksOfBothFamilies)
{
    struct Case
    {
        const char *range;
        const char *address;
        bool contained;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"192.0.2.1/32", "192.0.2.1", true}, // the longest prefixes name one address
        {"192.0.2.1/32", "192.0.2.0", false},
        {"2001:db8::1/128", "2001:db8::1", true},
        {"2001:db8::1/128", "2001:db8::", false},
        {"10.0.0.0/8", "10.255.1.1", true},
        {"10.0.0.0/8", "11.0.0.1", false},
        {"192.168.1.0/23", "192.168.0.5", true}, // the bits past the prefix do not matter
        {"192.168.1.0/23", "192.168.2.1", false},
        {"0.0.0.0/0", "203.0.113.1", true},
        {"0.0.0.0/0", "::1", false}, // a family never matches the other
        {"127.0.0.1", "::ffff:127.0.0.1", true}, // a proxy reached over an IPv6 socket
        {"::1", "::1", true},
        {"fd00::/8", "fdab::1", true},
        {"fd00::/8", "fe80::1", false},
        {"2001:db8::/64", "2001:db8::ffff:1", true},
        {"2001:db8::/64", "2001:db8:0:1::1", false},
    };
    for (const Case &c : cases) {
        const auto range = AddressRange::Parse(c.range);
        ASSERT_TRUE(range) << c.range;
        EXPECT_EQ(range->Contains(boost::asio::ip::make_address(c.address)), c.contained)
            << c.range << " " << c.address;
    }
    for (const char *bad : {"example.org", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/-1",
                            "10.0.0.0/8x", "", "/8"})
        EXPECT_FALSE(AddressRange::Parse(bad)) << bad;
}

TEST(ForwardedClient, OnlyTrustedProxiesNameTheClientAndNonsenseFallsBackToThePeer)
{
    const AddressRanges trusted = Ranges({"127.0.0.1", "10.0.0.0/8", "fd00::/8"});
    struct Case
    {
        const char *peer;
        const char *xForwardedFor;
        const char *forwarded;
        const char *client;
    };
    const Case cases[] = {
        // Anybody else may write what they like: it is ignored.
        {"192.0.2.7", "203.0.113.5", "", "192.0.2.7"},
        {"192.0.2.7", "", "for=203.0.113.5", "192.0.2.7"},
        {"2001:db8::7", "203.0.113.5", "", "2001:db8::7"},
        {"127.0.0.2", "203.0.113.5", "", "127.0.0.2"}, // loopback, but not the proxy
        // The proxy's word, walking from the right past our own proxies.
        {"127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
        {"127.0.0.1", " 203.0.113.5 ", "", "203.0.113.5"},
        {"127.0.0.1", "198.51.100.1, 203.0.113.5", "", "203.0.113.5"}, // the left one is forged
        {"127.0.0.1", "203.0.113.5, 10.1.2.3", "", "203.0.113.5"},
        {"127.0.0.1", "203.0.113.5,10.1.2.3,10.0.0.9", "", "203.0.113.5"},
        {"127.0.0.1", "10.1.2.3, 10.0.0.9", "", "10.1.2.3"}, // every hop ours: the furthest
        {"127.0.0.1", "2001:db8::5", "", "2001:db8::5"},
        {"::ffff:127.0.0.1", "203.0.113.5", "", "203.0.113.5"},
        {"fd00::1", "2001:db8::5", "", "2001:db8::5"},
        {"127.0.0.1", "203.0.113.5", "for=198.51.100.9", "203.0.113.5"}, // X-Forwarded-For first
        // Malformed lists: the peer, never a guess.
        {"127.0.0.1", "not-an-address", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5, garbage", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5,,", "", "127.0.0.1"},
        {"127.0.0.1", "203.0.113.5:8080", "", "127.0.0.1"},
        {"127.0.0.1", "", "", "127.0.0.1"},
        // Forwarded, RFC 7239.
        {"127.0.0.1", "", "for=192.0.2.60;proto=http;by=203.0.113.43", "192.0.2.60"},
        {"127.0.0.1", "", "proto=http; FOR=192.0.2.60", "192.0.2.60"},
        {"127.0.0.1", "", "for=192.0.2.60:8080", "192.0.2.60"},
        {"127.0.0.1", "", "for=\"[2001:db8:cafe::17]:4711\"", "2001:db8:cafe::17"},
        {"127.0.0.1", "", "for=\"[2001:db8:cafe::17]\"", "2001:db8:cafe::17"},
        {"127.0.0.1", "", "for=192.0.2.43, for=10.0.0.5", "192.0.2.43"},
        {"127.0.0.1", "", "for=192.0.2.43, for=\"[fd00::3]\"", "192.0.2.43"},
        {"127.0.0.1", "", "for=unknown", "127.0.0.1"},
        {"127.0.0.1", "", "for=\"_hidden\"", "127.0.0.1"},
        {"127.0.0.1", "", "for=\"[2001:db8::1\"", "127.0.0.1"},
        {"127.0.0.1", "", "for=\"[2001:db8::1]x\"", "127.0.0.1"},
        {"127.0.0.1", "", "for=\"2001:db8::1\"", "127.0.0.1"}, // IPv6 needs its brackets
        {"127.0.0.1", "", "for=\"[192.0.2.1]\"", "127.0.0.1"},
        {"127.0.0.1", "", "proto=https", "127.0.0.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ForwardedClient(c.peer, trusted, c.xForwardedFor, c.forwarded), c.client)
            << c.peer << " | " << c.xForwardedFor << " | " << c.forwarded;
    EXPECT_EQ(ForwardedClient("127.0.0.1", AddressRanges(), "203.0.113.5", ""), "127.0.0.1");
}

TEST(ForwardedClient, TheCommandLineTakesRepeatedRangesAndRefusesNames)
{
    const CommandLine c =
        ParseCommandLine({"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "fd00::/8",
                          "--metrics-from", "10.0.0.0/8", "--access-log"});
    const RouterOptions &router = c.server.router;
    EXPECT_TRUE(router.trustedProxies.Contains("127.0.0.1"));
    EXPECT_TRUE(router.trustedProxies.Contains("fd00::9"));
    EXPECT_FALSE(router.trustedProxies.Contains("127.0.0.2"));
    // A range given replaces the default of loopback rather than widening it.
    EXPECT_TRUE(router.metricsFrom.Contains("10.9.9.9"));
    EXPECT_FALSE(router.metricsFrom.Contains("127.0.0.1"));
    EXPECT_TRUE(ParseCommandLine({}).server.router.metricsFrom.Contains("127.0.0.1"));
    EXPECT_TRUE(c.server.accessLog);
    EXPECT_FALSE(ParseCommandLine({}).server.accessLog);
    EXPECT_THROW(ParseCommandLine({"--trusted-proxy", "proxy.example"}), UsageError);
    EXPECT_THROW(ParseCommandLine({"--metrics-from", "10.0.0.0/40"}), UsageError);
    EXPECT_THROW(ParseCommandLine({"list", "--access-log"}), UsageError);
}

} // namespace
