/*
 * Gives the server tests their storage and a running server to talk to. A test database is either
 * a file path in its own temporary folder or a new database on one PostgreSQL cluster shared by
 * the whole test program. The cluster starts on the first request for a database, and a global
 * test environment stops it after the last test. The address obtained this way goes to
 * StartServer, which returns a started server, and HttpGet then queries that server over loopback.
 * Shell commands carry out the PostgreSQL work, so quoting and exit statuses matter throughout.
 */
#include "server_fixture.h"

#include "net/http_client.h"
#include "storage_factory.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <cstdlib>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kPostgresBin = "/usr/lib/postgresql/15/bin";

// Wraps s in single quotes so that the shell takes it as one literal word. A quote inside closes
// the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Calls can be nested,
// one for each shell that will parse the text.
std::string Quote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Blocks until the shell returns. A shell that could not be started, one ended by a signal and a
// nonzero exit status all throw.
void Run(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command);
}

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which
// leaves the number for PostgreSQL to bind.
uint16_t FreePort()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(0)});
    return a.local_endpoint().port();
}

// initdb refuses to run as root: the cluster then belongs to the "postgres" user.
std::string AsClusterUser(const std::string &command)
{
    if (geteuid() != 0)
        return command;
    // The whole command is quoted as one argument, so its redirections are also carried out as
    // postgres and the log files belong to that user.
    return "runuser -u postgres -- sh -c " + Quote(command);
}

class StopClusterAtExit : public testing::Environment
{
public:
    void TearDown() override { PostgresCluster::Instance().Stop(); }
};
// Initializing this constant registers the environment before main runs the tests. GoogleTest owns
// the object and deletes it.
const auto *const kStopAtExit = testing::AddGlobalTestEnvironment(new StopClusterAtExit);

} // namespace

TempDir::TempDir()
{
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "hakodrop-server-XXXXXX");
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

PostgresCluster &PostgresCluster::Instance()
{
    static PostgresCluster cluster;
    return cluster;
}

PostgresCluster::PostgresCluster() = default;

std::string PostgresCluster::CreateDatabase()
{
    if (!m_running) {
        const std::string bin = kPostgresBin;
        if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pg_ctl"))
            throw std::runtime_error("PostgreSQL is not installed (" + bin
                                     + "/initdb is missing): run scripts/install-deps.sh");
        std::string pattern = (std::filesystem::temp_directory_path() / "hakodrop-pg-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        // mkdtemp makes the folder accessible to its owner alone, so under root it must change
        // hands before initdb runs as postgres.
        if (geteuid() == 0) {
            const passwd *pw = getpwnam("postgres");
            if (!pw)
                throw std::runtime_error("running as root, but there is no \"postgres\" user");
            if (chown(m_dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
                throw std::runtime_error("cannot hand the cluster folder to postgres");
        }
        m_port = FreePort();
        const std::string data = (m_dir / "data").string();
        Run(AsClusterUser(bin + "/initdb -D " + Quote(data)
                          + " -U postgres -A trust --no-sync -E UTF8 --locale=C >"
                          + Quote((m_dir / "initdb.log").string()) + " 2>&1"));
        // Speed over safety for a cluster that lives for one test run: the server's own
        // durability is what the tests look at, not PostgreSQL's.
        Run(AsClusterUser(bin + "/pg_ctl -D " + Quote(data) + " -w -s -l "
                          + Quote((m_dir / "server.log").string()) + " -o "
                          + Quote("-p " + std::to_string(m_port)
                                  + " -c listen_addresses=127.0.0.1 -k " + m_dir.string()
                                  + " -c fsync=off -c full_page_writes=off")
                          + " start"));
        // Set only after pg_ctl -w has reported the server ready, so a failed start throws earlier
        // and the next call begins again with a new folder and port.
        m_running = true;
        // Should this program die without its exit handlers, the watchdog stops the cluster.
        const std::string watchdog = "(while [ -d /proc/" + std::to_string(getpid())
            + " ]; do sleep 1; done; " + bin + "/pg_ctl -D " + Quote(data)
            + " -m immediate -s stop; rm -rf " + Quote(m_dir.string()) + ") >/dev/null 2>&1 &";
        // setsid detaches the watchdog from the test program's session, and the trailing & lets
        // Run return at once instead of waiting for the loop.
        Run(AsClusterUser("setsid sh -c " + Quote(watchdog)));
    }
    // The counter rises before use, giving t1, t2 and so on, so no two tests share a database.
    const std::string name = "t" + std::to_string(++m_databases);
    auto admin = std::string("postgresql://postgres@127.0.0.1:") + std::to_string(m_port);
    // psql needs no change of user even under root: it connects over TCP, and initdb's trust
    // setting asks for no password.
    Run(std::string(kPostgresBin) + "/psql -q -d " + Quote(admin + "/postgres") + " -c "
        + Quote("CREATE DATABASE " + name) + " >/dev/null");
    return admin + "/" + name;
}

void PostgresCluster::Stop()
{
    if (!m_running)
        return;
    // Cleared first, so a second Stop does nothing.
    m_running = false;
    std::system(AsClusterUser(std::string(kPostgresBin) + "/pg_ctl -D "
                              + Quote((m_dir / "data").string()) + " -m immediate -s stop")
                    .c_str());
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

TestDatabase::TestDatabase(Backend backend)
{
    m_address = backend == Backend::SQLite ? (m_dir.path() / "ranking.sqlite3").string()
                                           : PostgresCluster::Instance().CreateDatabase();
}

RankingServer::Options TestServerOptions()
{
    RankingServer::Options options;
    options.port = 0;
    options.threads = 2;
    options.registrationsPerMinute = 0;
    options.service.pollInterval = std::chrono::milliseconds(50);
    return options;
}

std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           RankingServer::Options options)
{
    auto server = std::make_unique<RankingServer>([&] { return OpenStorage(database); }, options);
    server->Start();
    return server;
}

std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           unsigned registrationsPerMinute)
{
    RankingServer::Options options = TestServerOptions();
    options.registrationsPerMinute = registrationsPerMinute;
    return StartServer(database, options);
}

std::string HttpGet(uint16_t port, const std::string &target)
{
    HttpClient client(port);
    client.SetHost("127.0.0.1");
    client.SetIoTimeout(std::chrono::seconds(20));
    client.Connect(std::chrono::seconds(5));
    return client.Get(target);
}
