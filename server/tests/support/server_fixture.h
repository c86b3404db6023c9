#pragma once

#include "http/ranking_server.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <thread>
#include <vector>

// A folder under /tmp that is removed with everything in it.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Where the tests find PostgreSQL's server programs: HAKODROP_POSTGRES_BIN when set, else
// pg_config's folder when it holds initdb, else the newest /usr/lib/postgresql/<version>/bin.
extern const std::string kPostgresBin;
// s as one word of a shell command.
std::string ShellQuote(const std::string &s);
// Runs a shell command; throws unless it exits with status 0.
void RunShell(const std::string &command);
// command as the user a PostgreSQL cluster runs as: the "postgres" user when the tests run as
// root (initdb refuses root), else the tests' own.
std::string AsClusterUser(const std::string &command);
// Gives dir to that user.
void HandToClusterUser(const std::filesystem::path &dir);

// Starts the cluster in data on 127.0.0.1:port with its socket in dir and the server options
// given, its log beside data, and waits until it takes connections.
void StartCluster(const std::filesystem::path &data, uint16_t port,
                  const std::filesystem::path &dir, const std::string &options);
// Should the test program die without its exit handlers, a watchdog stops the clusters and
// removes dir.
void StopClustersWhenTestsEnd(const std::vector<std::filesystem::path> &data,
                              const std::filesystem::path &dir);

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
    const std::string &Address() const { return m_address; }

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
// "200" for a successful GET, otherwise the status line the client reports.
std::string StatusOf(uint16_t port, const std::string &target);

// The output of a psql command on address, one line a row; throws unless psql succeeds.
std::string Psql(const std::string &address, const std::string &sql);

// A free port on loopback for a program that binds it itself.
uint16_t FreePort();

// Looks at condition every 20 ms until it holds (true) or limit has passed (false): a
// bound on a failure, never a wait for something to happen.
template<typename Condition>
bool WaitFor(std::chrono::steady_clock::duration limit, const Condition &condition)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The server executable as a child process, its output in files.
class Process
{
public:
    // Without file permissions that bind even root, as a server run by an ordinary user has them.
    enum class Permissions { AsTheTestHasThem, BindingEvenRoot };
    // How the process starts, also as a service manager would start it.
    struct Setup
    {
        Permissions permissions = Permissions::AsTheTestHasThem;
        std::vector<std::string> environment; // NAME=VALUE, beside the test's own
        int listenSocket = -1; // handed over as descriptor 3, as socket activation does
        int standardError = -1; // instead of the file that Err() reads
    };

    Process(const TempDir &dir, std::vector<std::string> arguments,
            Permissions permissions = Permissions::AsTheTestHasThem);
    Process(const TempDir &dir, std::vector<std::string> arguments, const Setup &setup);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    // The exit status, or -signal. One still running after kWaitLimit fails the test and is
    // killed.
    static constexpr std::chrono::seconds kWaitLimit {60};
    int Wait();
    // Whether it has ended, without waiting.
    bool Ended();
    void Kill(int signal);
    // The largest file the process may write from now on (RLIM_INFINITY: no limit), as a full
    // disk would have it.
    void LimitFileSize(rlim_t bytes);
    std::string Out() const;
    std::string Err() const;
    // Waits for the "serving http://127.0.0.1:PORT/..." line and returns PORT.
    uint16_t ServingPort();

private:
    static inline int s_count = 0;
    std::filesystem::path m_out, m_err;
    pid_t m_pid = -1;
    bool m_done = false;
    int m_status = 0;
};

// nginx as the documented site has it (keep-alive upstream, X-Forwarded-For), on unprivileged
// loopback ports with everything of its own in dir, balancing over the servers at the upstream
// ports; stopped when this goes.
class Nginx
{
public:
    static constexpr const char *kBinary = "/usr/sbin/nginx";

    Nginx(const std::filesystem::path &dir, const std::vector<uint16_t> &upstreams);
    ~Nginx();
    Nginx(const Nginx &) = delete;
    Nginx &operator=(const Nginx &) = delete;

    uint16_t Port() const { return m_port; }
    // True once it accepts connections, false when it has not within five seconds.
    bool WaitReady() const;

private:
    uint16_t m_port;
    pid_t m_pid = -1;
};
