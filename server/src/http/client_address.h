#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An address with a prefix length: "127.0.0.1" is 127.0.0.1/32, "fd00::/8" a whole network.
// An IPv4-mapped IPv6 address is taken as its IPv4 address on both sides, so a server listening
// on [::] still recognizes its IPv4 proxy.
class AddressRange
{
public:
    // Nullopt for text that is no address, or a prefix longer than the address.
    static std::optional<AddressRange> Parse(std::string_view text);
    bool Contains(const boost::asio::ip::address &address) const;

private:
    boost::asio::ip::address m_base;
    unsigned m_prefix = 0;
};

class AddressRanges
{
public:
    AddressRanges() = default;
    explicit AddressRanges(std::vector<AddressRange> ranges)
        : m_ranges(std::move(ranges))
    {
    }
    void Add(const AddressRange &range) { m_ranges.push_back(range); }
    bool Empty() const { return m_ranges.empty(); }
    bool Contains(const boost::asio::ip::address &address) const;
    // False for text that is no address.
    bool Contains(std::string_view address) const;

private:
    std::vector<AddressRange> m_ranges;
};

// 127.0.0.0/8 and ::1.
AddressRanges LoopbackRanges();

// The address a request comes from, for the rules that apply per client (the rate limit, the
// access log). From a peer in trusted (a reverse proxy) it is what the proxy says: the last entry
// of X-Forwarded-For that is not itself a trusted proxy, walking from the right (every proxy
// appends the address it saw, so the entries further left are only as honest as that client),
// or when there is none, the same walk over the for= parameters of Forwarded. From anyone else
// both headers are ignored, and so is a value that is not a list of addresses: then it is peer.
std::string ForwardedClient(const std::string &peer, const AddressRanges &trusted,
                            std::string_view xForwardedFor, std::string_view forwarded);
