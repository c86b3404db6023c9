#pragma once

#include "ranking_service.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

// Failure to start serving (the address cannot be bound, ...); what() is one line.
class ServerError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The HTTP side: the three scripts under /hakodrop_ranking/, on Boost.Beast over Asio.
class RankingServer
{
public:
    struct Options
    {
        std::string address = "127.0.0.1"; // an IPv4 or IPv6 literal
        uint16_t port = 80; // 0: any free port (see port())
        unsigned threads = 0; // 0: one per processor
        unsigned registrationsPerMinute = 30; // per client address; 0: no limit
        std::chrono::seconds idleTimeout {30};
        RankingService::Options service;
    };

    using StorageOpener = std::function<std::unique_ptr<Storage>()>;

    // Binds at once and throws ServerError when it cannot, then opens the storage (only once the
    // address is ours, so a busy port is reported before a database is created for nothing).
    // Serving starts with Start or Run.
    RankingServer(const StorageOpener &openStorage, Options options);
    // Stops serving, then lets the registrations already queued reach the database.
    ~RankingServer();
    RankingServer(const RankingServer &) = delete;
    RankingServer &operator=(const RankingServer &) = delete;

    uint16_t port() const;
    RankingService &service();

    // Serves on threads of its own and returns.
    void Start();
    // Serves on this thread (and the others) until SIGINT or SIGTERM.
    void Run();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
