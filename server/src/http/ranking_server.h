#pragma once

#include "http/ranking_router.h"
#include "service/ranking_service.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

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
        uint16_t port = 80; // 0: any free port (see Port())
        // Listening TCP sockets to serve instead of binding address:port (socket activation);
        // the server takes them over and closes them.
        std::vector<int> listenSockets;
        unsigned threads = 0; // 0: one per processor the process may use (UsableProcessors)
        // A connection that sends no complete request head for this long (an idle keep-alive
        // connection, or one that trickles its head byte by byte) is closed.
        std::chrono::seconds idleTimeout {30};
        // Open connections in all and from one client (ClientKey: an IPv6 client by its /64).
        // One more is answered 503 and closed at once. maxConnections is lowered to three
        // quarters of the file descriptor limit when that is less, so the database, the logs
        // and a connection being turned away always find a descriptor.
        std::size_t maxConnections = 10000;
        std::size_t maxConnectionsPerClient = 256;
        // On a stop, how long the answers to requests already being served may take.
        std::chrono::seconds drainTimeout {10};
        bool accessLog = false; // one line a request on standard error
        // Run ends by itself once there has been no connection for this long; 0: never.
        std::chrono::seconds idleExit {0};
        // Request-level rules (the rate limit, the access log, who may read /metrics) take the
        // client from the X-Forwarded-For or Forwarded header of router.trustedProxies; the
        // connection caps stay on the TCP peer, which is all a proxy's connections come from.
        RouterOptions router;
        RankingService::Options service;
        // Called by Run on SIGHUP and SIGUSR1, which never stop the server: log rotation's
        // signals.
        std::function<void()> reopenLogs;
    };

    using StorageOpener = RankingService::StorageOpener;

    // Binds at once and throws ServerError when it cannot, then opens the storage (only once the
    // address is ours, so a busy port is reported before a database is created for nothing).
    // Serving starts with Start or Run.
    RankingServer(const StorageOpener &openStorage, Options options);
    // Stops serving as Run does on a signal, then lets whatever is still queued reach the
    // database.
    ~RankingServer();
    RankingServer(const RankingServer &) = delete;
    RankingServer &operator=(const RankingServer &) = delete;

    // The port of the first address served.
    uint16_t Port() const;
    // Every address served, as "127.0.0.1:80" or "[::1]:80".
    std::vector<std::string> Addresses() const;
    RankingService &Service();

    // Serves on threads of its own and returns.
    void Start();
    // Serves until SIGINT, SIGTERM or SIGQUIT (or idleExit with no connection), then
    // stops gracefully: no new connection or request is taken, idle connections are closed, and
    // every request already handed over (a registration being stored above all) is answered
    // before its connection closes, for at most drainTimeout. serving is called once the
    // threads serve, stopping once the stop begins.
    void Run(const std::function<void()> &serving = {}, const std::function<void()> &stopping = {});

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
