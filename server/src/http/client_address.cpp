/*
 * Works out which client a request stands for when it came through reverse proxies, and tests
 * addresses against ranges. ForwardedClient believes a forwarding header only if the peer is in a
 * trusted range; Walk then reads the header's entries with a parser suited to its format. Textual
 * addresses go through ParseAddress, which turns IPv4-mapped IPv6 into plain IPv4 before anything
 * is compared. Malformed text comes back as nullopt, and the peer's own address is used instead.
 */
#include "http/client_address.h"

#include "net/text.h"

#include <algorithm>
#include <charconv>

namespace ip = boost::asio::ip;

namespace {

ip::address Unmapped(const ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

std::optional<ip::address> ParseAddress(std::string_view text)
{
    boost::system::error_code ec;
    const auto address = ip::make_address(std::string(text), ec);
    if (ec)
        return std::nullopt;
    return Unmapped(address);
}

// A node of Forwarded's for=: "192.0.2.60", "192.0.2.60:8080", "[2001:db8::1]" or
// "[2001:db8::1]:8080", quoted or not; "unknown" and obfuscated names are no address.
std::optional<ip::address> ForwardedNode(std::string_view value)
{
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty() && rest.front() != ':')
            return std::nullopt;
        const auto address = ParseAddress(value.substr(1, close - 1));
        return address && address->is_v6() ? address : std::nullopt;
    }
    // Without brackets only IPv4 is accepted. A bare "2001:db8::1" is cut at its first colon to
    // "2001", which is no address.
    const std::size_t colon = value.find(':');
    const auto address = ParseAddress(value.substr(0, colon));
    return address && address->is_v4() ? address : std::nullopt;
}

// The for= value of one Forwarded element ("for=192.0.2.1;proto=http"), empty when it has none.
std::string_view ForParameter(std::string_view element)
{
    while (!element.empty()) {
        const std::size_t semicolon = element.find(';');
        const std::string_view pair = Trim(element.substr(0, semicolon));
        element = semicolon == std::string_view::npos ? std::string_view()
                                                      : element.substr(semicolon + 1);
        const std::size_t equals = pair.find('=');
        // The name's case does not matter, so "For=" is found too; if the parameter is repeated,
        // the first one counts.
        if (equals != std::string_view::npos
            && EqualsIgnoringCase(Trim(pair.substr(0, equals)), "for"))
            return Trim(pair.substr(equals + 1));
    }
    return {};
}

// Walks the comma-separated list from the right; nullopt when an entry is no address.
template<typename ParseEntry>
std::optional<ip::address> Walk(std::string_view list, const AddressRanges &trusted,
                                ParseEntry parse)
{
    std::optional<ip::address> leftmost;
    while (!Trim(list).empty()) {
        const std::size_t comma = list.rfind(',');
        const std::string_view entry =
            Trim(comma == std::string_view::npos ? list : list.substr(comma + 1));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(0, comma);
        const auto address = parse(entry);
        // Stepping over an unreadable entry would mean believing those further left, which no
        // trusted proxy vouches for.
        if (!address)
            return std::nullopt;
        if (!trusted.Contains(*address))
            return address;
        leftmost = address;
    }
    // Every entry is a proxy of ours: the furthest one is as near the client as anybody knows.
    return leftmost;
}

} // namespace

std::optional<AddressRange> AddressRange::Parse(std::string_view text)
{
    const std::size_t slash = text.find('/');
    const auto base = ParseAddress(text.substr(0, slash));
    if (!base)
        return std::nullopt;
    // Taken from the unmapped address, so a mapped base counts as IPv4 and allows a prefix of 32
    // at most. Without a slash the range is that single address.
    const unsigned bits = base->is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()
            || prefix > bits)
            return std::nullopt;
    }
    AddressRange range;
    range.m_base = *base;
    range.m_prefix = prefix;
    return range;
}

bool AddressRange::Contains(const ip::address &address) const
{
    const ip::address a = Unmapped(address);
    if (a.is_v4() != m_base.is_v4())
        return false;
    const auto compare = [this](const auto &x, const auto &y) {
        unsigned bits = m_prefix;
        for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
            const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
            if ((x[i] & mask) != (y[i] & mask))
                return false;
        }
        return true;
    };
    return a.is_v4() ? compare(a.to_v4().to_bytes(), m_base.to_v4().to_bytes())
                     : compare(a.to_v6().to_bytes(), m_base.to_v6().to_bytes());
}

bool AddressRanges::Contains(const ip::address &address) const
{
    return std::any_of(m_ranges.begin(), m_ranges.end(),
                       [&](const AddressRange &r) { return r.Contains(address); });
}

bool AddressRanges::Contains(std::string_view address) const
{
    // Text that is no address lies in no range.
    const auto parsed = ParseAddress(address);
    return parsed && Contains(*parsed);
}

AddressRanges LoopbackRanges()
{
    return AddressRanges({*AddressRange::Parse("127.0.0.0/8"), *AddressRange::Parse("::1")});
}

std::string ForwardedClient(const std::string &peer, const AddressRanges &trusted,
                            std::string_view xForwardedFor, std::string_view forwarded)
{
    if (trusted.Empty() || !trusted.Contains(peer))
        return peer;
    std::optional<ip::address> client;
    // A nonblank X-Forwarded-For decides alone: if it cannot be read, the answer is the peer, and
    // Forwarded is not tried.
    if (!Trim(xForwardedFor).empty())
        client = Walk(xForwardedFor, trusted, ParseAddress);
    else if (!Trim(forwarded).empty())
        client = Walk(forwarded, trusted, [](std::string_view element) {
            return ForwardedNode(ForParameter(element));
        });
    return client ? client->to_string() : peer;
}
