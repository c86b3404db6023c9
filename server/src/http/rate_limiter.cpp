/*
 * Turns a peer address into the key of one client and keeps two limits under that key: how many
 * connections it has open, and how fast it may register. Both tables hold an entry only while it
 * matters: a count goes when it falls to zero, a bucket in a sweep once it would be full again.
 * Remove belongs only to an address that Add accepted, or the count drops below what is open.
 */
#include "http/rate_limiter.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

std::string ClientKey(const std::string &address)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec || parsed.is_v4())
        return address;
    const auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    // Bytes 8 to 15 tell hosts of one /64 apart; zeroed, they give all of those the same text.
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

bool ConnectionsPerClient::Add(const std::string &address)
{
    const std::string client = ClientKey(address);
    const auto it = m_open.find(client);
    if (it == m_open.end()) {
        // A new client never reaches the comparison below, so a cap of 0 has to be caught here.
        if (m_cap == 0)
            return false;
        m_open.emplace(client, 1);
        return true;
    }
    if (it->second >= m_cap)
        return false;
    ++it->second;
    return true;
}

void ConnectionsPerClient::Remove(const std::string &address)
{
    // A client without a count is left alone, so the unsigned count cannot wrap below zero.
    if (const auto it = m_open.find(ClientKey(address)); it != m_open.end() && --it->second == 0)
        m_open.erase(it);
}

RateLimiter::RateLimiter(unsigned perMinute)
    : m_perMinute(perMinute)
{
}

bool RateLimiter::Allow(const std::string &address, Clock::time_point now)
{
    if (m_perMinute == 0)
        return true;
    const double capacity = m_perMinute;
    const double perSecond = capacity / 60.0;
    std::lock_guard lock(m_mutex);

    // A bucket that has refilled completely says nothing: forget it, so the table stays as small
    // as the set of recently active addresses.
    if (now - m_lastSweep > std::chrono::minutes(1)) {
        // With perMinute 30 a bucket gains 0.5 tokens a second: left at 10, it is full and dropped
        // after 40 idle seconds.
        std::erase_if(m_buckets, [&](const auto &item) {
            const double idle = std::chrono::duration<double>(now - item.second.updated).count();
            return item.second.tokens + idle * perSecond >= capacity;
        });
        m_lastSweep = now;
    }

    auto [it, fresh] = m_buckets.try_emplace(ClientKey(address), Bucket {capacity, now});
    Bucket &b = it->second;
    if (!fresh) {
        const double elapsed = std::chrono::duration<double>(now - b.updated).count();
        // A now earlier than updated counts as no time passed, so it takes no tokens away.
        b.tokens = std::min(capacity, b.tokens + std::max(0.0, elapsed) * perSecond);
        b.updated = now;
    }
    // A refusal costs nothing and the fraction stays, so retrying does not put off the next token.
    if (b.tokens < 1.0)
        return false;
    b.tokens -= 1.0;
    return true;
}
