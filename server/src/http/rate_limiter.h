#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

// What counts as one client: an IPv4 address as it is, an IPv6 address by its /64 (one customer's
// network holds 2^64 addresses, every one of them free to a client that wants fresh buckets), an
// IPv4-mapped IPv6 address as its IPv4 address. Text that is no address is its own key.
std::string ClientKey(const std::string &address);

// Open connections by client (ClientKey), each client up to a cap: the server's per-client
// connection cap. Not locked: its owner locks.
class ConnectionsPerClient
{
public:
    explicit ConnectionsPerClient(std::size_t cap)
        : m_cap(cap)
    {
    }
    // Counts one more connection from address (the TCP peer); false, counting nothing, when its
    // client has cap open already.
    bool Add(const std::string &address);
    // Counts one connection from address less.
    void Remove(const std::string &address);

private:
    std::size_t m_cap;
    std::unordered_map<std::string, std::size_t> m_open; // by ClientKey, none at zero
};

// Registrations per client address: a token bucket that holds perMinute tokens and refills at
// perMinute a minute, so a burst of perMinute is allowed and the steady rate is perMinute a
// minute. perMinute 0 lifts the limit (the benchmark does).
class RateLimiter
{
public:
    using Clock = std::chrono::steady_clock;

    explicit RateLimiter(unsigned perMinute);

    // Takes one token for address; false when it has none left.
    bool Allow(const std::string &address, Clock::time_point now = Clock::now());

private:
    struct Bucket
    {
        double tokens;
        Clock::time_point updated;
    };

    unsigned m_perMinute;
    std::mutex m_mutex;
    std::unordered_map<std::string, Bucket> m_buckets;
    Clock::time_point m_lastSweep {};
};
