#pragma once

#include "ranking_server.h"

#include <filesystem>
#include <memory>
#include <string>

// A folder under /tmp that is removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A throw-away PostgreSQL server on 127.0.0.1 in a temporary folder, started on first use and
// stopped when the test program ends (a watchdog stops it as well if the program dies first).
// Its binaries must be installed: a missing one fails the tests, it does not skip them.
class PostgresCluster
{
public:
    static PostgresCluster &Instance();
    // A new empty database on the cluster, as a postgresql:// address.
    std::string CreateDatabase();
    void Stop();

private:
    PostgresCluster();
    std::filesystem::path m_dir;
    uint16_t m_port = 0;
    bool m_running = false;
    int m_databases = 0;
};

enum class Backend { SQLite, PostgreSQL };

// A database of the given kind, new and empty.
class TestDatabase
{
public:
    explicit TestDatabase(Backend backend);
    const std::string &address() const { return m_address; }

private:
    TempDir m_dir;
    std::string m_address;
};

// The options the tests serve with: an ephemeral loopback port, two threads, no rate limit and a
// quick poll of the change counter.
RankingServer::Options TestServerOptions();

// The server, serving on threads of its own.
std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           RankingServer::Options options);
std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           unsigned registrationsPerMinute = 0);

// The body of a GET of target on 127.0.0.1:port through the game's own client, on a new
// connection; an answer other than 200 throws HttpError.
std::string HttpGet(uint16_t port, const std::string &target);
