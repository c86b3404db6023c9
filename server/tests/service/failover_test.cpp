// The ranking on a PostgreSQL primary with a streaming standby, the server given both in one
// address: the primary dies outright, the standby is promoted, and no registration that got "OK."
// is lost or stored twice; no answer waits past the registration's limit, even when the new
// primary waits for a synchronous standby it does not have; and a stop keeps its time.
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include "support/server_fixture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The documented limit of a registration, and what a loaded machine may add to its trip.
constexpr auto kRegistrationLimit = 5s;
constexpr auto kTravel = 1500ms;
// How long a loaded machine may take to start the server as far as its first log line.
constexpr auto kWaitLogged = 15s;

// A primary and a streaming standby of it, each a throw-away PostgreSQL server on a loopback port
// of its own, the standby made by pg_basebackup -R as an operator makes one.
class PostgresPair
{
public:
    enum class Standby { Synchronous, Asynchronous };

    // With promotedWaits, the standby keeps the primary's synchronous_standby_names, so once
    // promoted it waits at every commit for a standby of its own that it does not have.
    PostgresPair(Standby standby, bool promotedWaits)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hakodrop-pair-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        HandToClusterUser(m_dir);
        for (int i = 0; i < 2; ++i) {
            m_data[i] = m_dir / (i == 0 ? "primary" : "standby");
            m_ports[i] = FreePort();
        }
        StopClustersWhenTestsEnd({m_data[0], m_data[1]}, m_dir);
        RunShell(AsClusterUser(std::string(kPostgresBin) + "/initdb -D "
                               + ShellQuote(m_data[0].string())
                               + " -U postgres -A trust --no-sync -E UTF8 --locale=C >"
                               + ShellQuote((m_dir / "initdb.log").string()) + " 2>&1"));
        // fsync is off as in the other tests: no machine crashes here, processes die.
        StartCluster(m_data[0], m_ports[0], m_dir, "-c fsync=off");
        Psql(AddressOf(0, "postgres"), "CREATE DATABASE ranking");
        RunShell(AsClusterUser(std::string(kPostgresBin) + "/pg_basebackup -h 127.0.0.1 -p "
                               + std::to_string(m_ports[0]) + " -U postgres -D "
                               + ShellQuote(m_data[1].string())
                               + " -R -X stream -c fast --no-sync"));
        if (promotedWaits)
            std::ofstream(m_data[1] / "postgresql.conf", std::ios::app)
                << "synchronous_standby_names = '*'\n";
        StartCluster(m_data[1], m_ports[1], m_dir, "-c fsync=off");
        // Only now, as commits would wait for the standby before it exists.
        if (standby == Standby::Synchronous) {
            Psql(AddressOf(0, "postgres"), "ALTER SYSTEM SET synchronous_standby_names = '*'");
            Psql(AddressOf(0, "postgres"), "SELECT pg_reload_conf()");
        }
        const std::string state = standby == Standby::Synchronous ? "sync" : "async";
        if (!WaitFor(30s, [&] {
                return Psql(AddressOf(0, "postgres"),
                            "SELECT count(*) FROM pg_stat_replication WHERE sync_state = '" + state
                                + "' AND state = 'streaming'")
                    == "1\n";
            }))
            throw std::runtime_error("the standby did not start streaming");
    }
    ~PostgresPair()
    {
        for (const auto &data : m_data)
            [[maybe_unused]] const int stopped = std::system(
                AsClusterUser(std::string(kPostgresBin) + "/pg_ctl -D " + ShellQuote(data.string())
                              + " -m immediate -s stop >/dev/null 2>&1")
                    .c_str());
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    PostgresPair(const PostgresPair &) = delete;
    PostgresPair &operator=(const PostgresPair &) = delete;

    // Both servers, the primary first, as an operator gives them to the ranking server.
    std::string Address() const
    {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(m_ports[0]) + ",127.0.0.1:"
            + std::to_string(m_ports[1]) + "/ranking?target_session_attrs=read-write";
    }
    std::string AddressOf(int node, const std::string &database = "ranking") const
    {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(m_ports[node]) + "/" + database;
    }

    // The primary's postmaster and every process of it at once, as when its machine loses its
    // power: nothing is shut down cleanly.
    void KillPrimary()
    {
        std::ifstream pidFile(m_data[0] / "postmaster.pid");
        pid_t pid = 0;
        ASSERT_TRUE(pidFile >> pid) << "no postmaster.pid";
        // pg_ctl starts the postmaster in a session of its own, with its children in its group.
        ASSERT_EQ(getpgid(pid), pid);
        ASSERT_EQ(kill(-pid, SIGKILL), 0);
    }
    void Promote()
    {
        RunShell(AsClusterUser(std::string(kPostgresBin) + "/pg_ctl -D "
                               + ShellQuote(m_data[1].string()) + " -w -s promote"));
    }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_data[2];
    uint16_t m_ports[2] = {};
};

// Clients registering names of their own one after another, each on a connection of its own,
// and one reading rows, until stopped; what they were answered is kept.
class Load
{
public:
    Load(uint16_t port, int clients)
        : m_port(port)
    {
        for (int c = 0; c < clients; ++c)
            m_threads.emplace_back([this, c] { Register(c); });
        m_threads.emplace_back([this] { ReadRows(); });
    }
    ~Load() { Stop(); }

    void Stop()
    {
        m_stop = true;
        for (auto &t : m_threads)
            if (t.joinable())
                t.join();
    }

    std::size_t Accepted() const
    {
        std::lock_guard lock(m_mutex);
        return m_accepted.size();
    }
    std::size_t Refused() const { return m_refused; }
    // When the first "OK." after since came, if one did.
    std::optional<Clock::time_point> FirstAcceptedAfter(Clock::time_point since) const
    {
        std::lock_guard lock(m_mutex);
        const auto first = std::upper_bound(m_acceptedAt.begin(), m_acceptedAt.end(), since);
        if (first == m_acceptedAt.end())
            return std::nullopt;
        return *first;
    }
    std::set<std::string> AcceptedNames() const
    {
        std::lock_guard lock(m_mutex);
        return m_accepted;
    }
    Clock::duration LongestAnswer() const
    {
        std::lock_guard lock(m_mutex);
        return m_longest;
    }
    std::size_t RowsRead() const { return m_rowsRead; }
    std::vector<std::string> Failures() const
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    std::unique_ptr<HttpClient> Client() const
    {
        auto client = std::make_unique<HttpClient>(m_port);
        client->SetHost("127.0.0.1");
        client->SetIoTimeout(30s); // the game's own limit
        return client;
    }

    void Register(int c)
    {
        const auto client = Client();
        for (int i = 0; !m_stop; ++i) {
            const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i);
            const auto started = Clock::now();
            std::string answer;
            try {
                answer = client->Get(RegistrationTarget(10 * (i % 234), name, "", 0, "", 50));
            } catch (const HttpError &e) {
                answer = e.what();
                client->Disconnect();
            }
            const auto took = Clock::now() - started;
            std::lock_guard lock(m_mutex);
            m_longest = std::max(m_longest, took);
            if (IsRegistrationAccepted(answer)) {
                m_accepted.insert(name);
                m_acceptedAt.push_back(Clock::now());
            } else if (answer == "HTTP/1.1 503 The ranking could not be stored, try again later") {
                ++m_refused;
            } else {
                m_failures.push_back(name + ": " + answer);
            }
        }
    }

    void ReadRows()
    {
        const auto client = Client();
        for (int i = 0; !m_stop; ++i) {
            try {
                client->Get(RankingRowTarget(i % 30));
                ++m_rowsRead;
            } catch (const HttpError &e) {
                client->Disconnect();
                std::lock_guard lock(m_mutex);
                m_failures.push_back(std::string("row: ") + e.what());
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    const uint16_t m_port;
    std::atomic<bool> m_stop {false};
    mutable std::mutex m_mutex;
    std::set<std::string> m_accepted;
    std::vector<Clock::time_point> m_acceptedAt; // in order
    std::atomic<std::size_t> m_refused {0};
    std::atomic<std::size_t> m_rowsRead {0};
    Clock::duration m_longest {};
    std::vector<std::string> m_failures;
    std::vector<std::thread> m_threads;
};

// How many times each name is stored on the database at address.
std::map<std::string, int> StoredNames(const std::string &address)
{
    std::map<std::string, int> names;
    const std::string rows = Psql(address, "SELECT encode(name, 'escape') FROM ranking_entry");
    std::size_t start = 0;
    for (std::size_t end; (end = rows.find('\n', start)) != std::string::npos; start = end + 1)
        ++names[rows.substr(start, end - start)];
    return names;
}

std::size_t Lines(const std::string &log, const std::string &text)
{
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        ++count;
    return count;
}

// The lines that begin an episode of refused registrations.
std::size_t RefusalsBegun(const std::string &log)
{
    return Lines(log, "a registration was not stored") + Lines(log, "registration(s) refused");
}

std::vector<std::string> ServerArguments(const std::string &database)
{
    return {"--listen",     "127.0.0.1:0", "--database", database,
            "--rate-limit", "0",           "--threads",  "2"};
}

// Ends the server with SIGTERM and expects it to exit with status 0 within its ten seconds; one
// that does not is killed.
void Terminate(Process &server)
{
    server.Kill(SIGTERM);
    if (!WaitFor(10s, [&] { return server.Ended(); })) {
        server.Kill(SIGKILL);
        ADD_FAILURE() << "still running 10 s after SIGTERM";
    }
    EXPECT_EQ(server.Wait(), 0);
}

// The pair with the server serving on both.
struct Served
{
    Served(PostgresPair::Standby standby, bool promotedWaits)
        : pg(standby, promotedWaits)
        , server(dir, ServerArguments(pg.Address()))
        , port(server.ServingPort())
    {
    }
    PostgresPair pg;
    TempDir dir;
    Process server;
    uint16_t port;
};

TEST(FailoverOnPostgreSQL, NoAcknowledgedRegistrationIsLostWhenTheStandbyTakesOver)
{
    Served served(PostgresPair::Standby::Synchronous, false);
    auto &[pg, dir, server, port] = served;
    ASSERT_NE(port, 0);

    Load load(port, 6);
    ASSERT_TRUE(WaitFor(20s, [&] { return load.Accepted() >= 50; })) << server.Err();
    pg.KillPrimary();
    // Nothing can be stored until the standby is promoted: refused at once, never "OK.".
    ASSERT_TRUE(WaitFor(10s, [&] { return load.Refused() >= 10; })) << server.Err();
    const std::size_t before = load.Accepted();
    pg.Promote();
    const auto promoted = Clock::now();
    // The same server stores on the new primary, without a restart.
    ASSERT_TRUE(WaitFor(10s, [&] { return load.Accepted() >= before + 50; })) << server.Err();
    load.Stop();

    const auto names = StoredNames(pg.AddressOf(1));
    for (const std::string &name : load.AcceptedNames())
        EXPECT_EQ(names.count(name) ? names.at(name) : 0, 1) << name << " was answered OK.";
    for (const auto &[name, count] : names)
        EXPECT_EQ(count, 1) << name;
    EXPECT_LE(load.LongestAnswer(), kRegistrationLimit + kTravel);
    EXPECT_GT(load.RowsRead(), 0u);
    EXPECT_TRUE(load.Failures().empty()) << load.Failures().front();

    // The copy of the top follows the new primary: the server's entry count is the database's.
    const std::string stored = Psql(pg.AddressOf(1), "SELECT count(*) FROM ranking_entry");
    std::string metrics;
    EXPECT_TRUE(WaitFor(5s,
                        [&] {
                            metrics = HttpGet(port, "/metrics");
                            return metrics.find("\nhakodrop_entries_stored " + stored)
                                != std::string::npos;
                        }))
        << stored << metrics;

    Terminate(server);
    // One line when the refusals began and one when registrations were stored again.
    const std::string log = server.Err();
    EXPECT_EQ(RefusalsBegun(log), 1u) << log;
    EXPECT_EQ(Lines(log, "registrations are stored again, after "), 1u) << log;
    const auto first = load.FirstAcceptedAfter(promoted);
    ASSERT_TRUE(first);
    std::cout << "first OK. "
              << std::chrono::duration_cast<std::chrono::milliseconds>(*first - promoted).count()
              << " ms after the promotion\n";
}

TEST(FailoverOnPostgreSQL, ANewPrimaryWaitingForAMissingStandbyNeitherHoldsAnswersNorTheStop)
{
    Served served(PostgresPair::Standby::Synchronous, true);
    auto &[pg, dir, server, port] = served;
    ASSERT_NE(port, 0);
    ASSERT_TRUE(
        IsRegistrationAccepted(HttpGet(port, RegistrationTarget(500, "before", "", 0, "", 50))));
    pg.KillPrimary();
    pg.Promote();

    // Every commit on the new primary now waits for ever: every registration is answered 503
    // within its limit, and rows are served meanwhile.
    {
        Load load(port, 4);
        EXPECT_TRUE(WaitFor(20s, [&] { return load.Refused() >= 4; })) << server.Err();
        load.Stop();
        EXPECT_EQ(load.Accepted(), 0u);
        EXPECT_LE(load.LongestAnswer(), kRegistrationLimit + kTravel);
        EXPECT_TRUE(load.Failures().empty()) << load.Failures().front();
        EXPECT_GT(load.RowsRead(), 0u);
    }
    EXPECT_EQ(HttpGet(port, RankingRowTarget(0)), "1\tbefore\t500");

    // A stop while a commit hangs: the registration still gets its answer, and the server ends
    // within its ten seconds.
    std::string inFlight;
    std::thread registering([&] {
        try {
            inFlight = HttpGet(port, RegistrationTarget(700, "during the stop", "", 0, "", 50));
        } catch (const HttpError &e) {
            inFlight = e.what();
        }
    });
    std::this_thread::sleep_for(500ms);
    Terminate(server);
    registering.join();
    EXPECT_EQ(inFlight, "HTTP/1.1 503 The ranking could not be stored, try again later");
    // One line for the whole episode, however many were refused.
    const std::string log = server.Err();
    EXPECT_EQ(RefusalsBegun(log), 1u) << log;

    // Once the operator lets the new primary commit alone, what was refused while its commit
    // hung may be stored, but each once.
    Psql(pg.AddressOf(1), "ALTER SYSTEM SET synchronous_standby_names = ''");
    Psql(pg.AddressOf(1), "SELECT pg_reload_conf()");
    EXPECT_TRUE(WaitFor(10s, [&] {
        return Psql(pg.AddressOf(1),
                    "SELECT count(*) FROM pg_stat_activity WHERE wait_event = "
                    "'SyncRep'")
            == "0\n";
    }));
    const auto names = StoredNames(pg.AddressOf(1));
    EXPECT_EQ(names.count("before") ? names.at("before") : 0, 1);
    for (const auto &[name, count] : names)
        EXPECT_EQ(count, 1) << name;
}

// A server given the standby alone, as a proxy that still counts it as up hands it out: it waits,
// neither exiting nor ready, whether the schema is there (a standby reads as well as a primary)
// or not (its CREATE TABLE fails there), and serves once the standby is promoted.
TEST(FailoverOnPostgreSQL, AServerStartedOnAStandbyWaitsAndServesOnceItIsPromoted)
{
    PostgresPair pg(PostgresPair::Standby::Asynchronous, false);
    TempDir dir;
    const auto startsWaiting = [&](Process &server) {
        EXPECT_TRUE(WaitFor(kWaitLogged, [&] {
            return server.Err().find("trying again for up to 60 s") != std::string::npos
                || server.Ended();
        }));
        EXPECT_FALSE(server.Ended()) << server.Err();
        EXPECT_EQ(server.Out().find("serving"), std::string::npos) << server.Out();
    };
    {
        Process server(dir, ServerArguments(pg.AddressOf(1)));
        startsWaiting(server);
        EXPECT_NE(server.Err().find("read-only transaction"), std::string::npos) << server.Err();
    }
    {
        // The schema made on the primary and replayed on the standby.
        Process first(dir, ServerArguments(pg.AddressOf(0)));
        ASSERT_NE(first.ServingPort(), 0);
        Terminate(first);
        ASSERT_TRUE(WaitFor(10s, [&] {
            return Psql(pg.AddressOf(1),
                        "SELECT count(*) FROM pg_class WHERE relname = "
                        "'ranking_probe'")
                == "1\n";
        }));
    }
    Process server(dir, ServerArguments(pg.AddressOf(1)));
    startsWaiting(server);
    EXPECT_NE(server.Err().find("takes no writes"), std::string::npos) << server.Err();
    pg.Promote();
    const uint16_t port = server.ServingPort();
    ASSERT_NE(port, 0) << server.Err();
    EXPECT_TRUE(
        IsRegistrationAccepted(HttpGet(port, RegistrationTarget(500, "promoted", "", 0, "", 50))));
    EXPECT_NE(server.Err().find("the database takes writes after"), std::string::npos)
        << server.Err();
    Terminate(server);
}

} // namespace
