// A PostgreSQL session of the server whose network goes silent in the middle of a transaction (a
// proxy of the test's own stops passing anything on, as a partition does: no reset, no close):
// the transaction it leaves open on the database ends by the database's own limit, so it holds
// neither the registrations of another server past that bound nor a server that starts meanwhile.
#include "net/http_client.h"
#include "net/ranking_protocol.h"
#include "storage/storage_factory.h"

#include "support/server_fixture.h"
#include "support/tcp_proxy.h"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The documented bounds: the database ends a transaction of the server's left idle this long,
// and a registration is answered within its 5 s; what a loaded machine may add to both.
constexpr auto kIdleInTransaction = 10s;
constexpr auto kRegistrationLimit = 5s;
constexpr auto kTravel = 2s;

// The port of a postgresql://user@127.0.0.1:PORT/name address, and the address through port.
uint16_t PortOf(const std::string &address)
{
    return static_cast<uint16_t>(std::stoi(address.substr(address.find("127.0.0.1:") + 10)));
}
std::string Through(const std::string &address, uint16_t port)
{
    const auto at = address.find("127.0.0.1:") + 10;
    return address.substr(0, at) + std::to_string(port) + address.substr(address.find('/', at));
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TEST(SilentPeerOnPostgreSQL, ATransactionLeftOpenBySilenceHoldsNeitherRegistrationsNorAStart)
{
    const TestDatabase db(Backend::PostgreSQL);
    TcpProxy proxy(PortOf(db.Address()));
    const auto cut = OpenStorage(Through(db.Address(), proxy.Port()));
    cut->SetLockWait(1s);
    NewEntry entry;
    entry.registration.points = 990;
    entry.registration.name = "cut off";
    entry.registeredAtMs = NowMs();
    std::vector<int64_t> ids;
    Clock::time_point silentAt;
    // Written and holding its locks when the network goes silent: the commit never arrives, and
    // the server gives the connection up at its limit.
    EXPECT_THROW(cut->InsertBatch({entry}, ids,
                                  [&] {
                                      proxy.GoSilent();
                                      silentAt = Clock::now();
                                      return true;
                                  }),
                 StorageError);
    const std::string heldOpen = "SELECT count(*) FROM pg_stat_activity WHERE state = 'idle in "
                                 "transaction' AND datname = current_database()";
    ASSERT_EQ(Psql(db.Address(), heldOpen), "1\n");

    // A server starting now takes no lock behind it: it serves while that transaction is still
    // open.
    const auto server = StartServer(db.Address());
    EXPECT_EQ(Psql(db.Address(), heldOpen), "1\n")
        << "the start waited until the open transaction had ended";

    // Registrations wait for its locks until the database ends it, and no longer.
    const auto until = silentAt + kIdleInTransaction + kRegistrationLimit + kTravel;
    std::string answer;
    while (Clock::now() < until && !IsRegistrationAccepted(answer)) {
        try {
            answer = HttpGet(server->Port(), RegistrationTarget(500, "after", "", 0, "", 50));
        } catch (const HttpError &e) {
            answer = e.what();
        }
    }
    EXPECT_TRUE(IsRegistrationAccepted(answer)) << answer;
    EXPECT_EQ(Psql(db.Address(), heldOpen), "0\n");
    // What the silent session wrote was never committed.
    EXPECT_EQ(Psql(db.Address(), "SELECT encode(name, 'escape') FROM ranking_entry"), "after\n");
}

// A stop while a page is read from a database gone silent (a read's own limit is 15 s, past the
// drain): the stop ends every wait on the database before its drain time is up, so the page is
// still answered, and the server is gone within that time.
TEST(SilentPeerOnPostgreSQL, AStopAnswersAPageHangingOnASilentDatabaseWithinTheDrainTime)
{
    const TestDatabase db(Backend::PostgreSQL);
    TcpProxy proxy(PortOf(db.Address()));
    RankingServer::Options options = TestServerOptions();
    options.drainTimeout = 3s;
    auto server = StartServer(Through(db.Address(), proxy.Port()), options);
    const uint16_t port = server->Port();
    const std::string period = "/hakodrop_ranking/list_ranking.php?period=today";
    ASSERT_NO_THROW(HttpGet(port, period));

    proxy.GoSilent();
    std::string answer;
    std::thread reading([&] {
        try {
            answer = HttpGet(port, period);
        } catch (const HttpError &e) {
            answer = e.what();
        }
    });
    // The page's connection open (and its request, sent at once, read) beside this one.
    const auto open = Clock::now() + 10s;
    while (HttpGet(port, "/metrics").find("\nhakodrop_open_connections 2\n") == std::string::npos
           && Clock::now() < open)
        std::this_thread::sleep_for(10ms);
    const auto stopped = Clock::now();
    server.reset();
    const auto took = Clock::now() - stopped;
    reading.join();
    EXPECT_EQ(answer, "HTTP/1.1 503 The ranking cannot be read now, try again later");
    EXPECT_LE(took, options.drainTimeout + kTravel);
}

} // namespace
