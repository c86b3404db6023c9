// What an operator watches: /healthz, /metrics, the access log, and the client a reverse proxy
// names (through a real nginx when one is installed).
#include "net/ranking_protocol.h"

#include "base/asio.h"
#include "http/ranking_router.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One request on a connection of its own from the loopback address from, with the extra header
// lines given; the whole answer, or "" when the connection failed.
std::string Exchange(uint16_t port, const std::string &target, const std::string &headers = {},
                     const std::string &from = "127.0.0.1")
{
    net::io_context ioc;
    tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.open(tcp::v4(), ec);
    if (!ec)
        socket.bind({net::ip::make_address(from), 0}, ec);
    if (!ec)
        socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
    if (ec)
        return {};
    const timeval timeout {10, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers
        + "Connection: close\r\n\r\n";
    net::write(socket, net::buffer(request), ec);
    std::string answer;
    char buffer[4096];
    while (!ec) {
        const std::size_t n = socket.read_some(net::buffer(buffer), ec);
        answer.append(buffer, n);
    }
    return answer;
}

std::string StatusLine(const std::string &answer)
{
    return answer.substr(0, answer.find('\r'));
}

std::string Body(const std::string &answer)
{
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// The samples of an exposition page by their whole name with labels.
std::map<std::string, double> Samples(const std::string &page)
{
    std::map<std::string, double> samples;
    std::istringstream lines(page);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#') {
            const std::size_t space = line.rfind(' ');
            samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
        }
    return samples;
}

TEST(Observability, MetricsPageHasTheExpositionShapeAndItsCountersMove)
{
    TempDir dir;
    RankingServer::Options options = TestServerOptions();
    options.router.registrationsPerMinute = 2;
    const auto server = StartServer((dir.path() / "r.sqlite3").string(), options);
    const uint16_t port = server->port();

    const auto before = Samples(Body(Exchange(port, "/metrics")));
    EXPECT_EQ(before.at("hakodrop_registrations_stored_total"), 0);
    // Every count below differs from the others it could be mistaken for.
    for (int row = 0; row < 3; ++row)
        EXPECT_EQ(StatusLine(Exchange(port, RankingRowTarget(row))), "HTTP/1.1 200 OK");
    for (const char *name : {"Ann", "Bob", "Cid"})
        Exchange(port, RegistrationTarget(100, name, "20", 0, "", 50));
    for (const char *query : {"nonsense", "point=1", "name=&name="})
        Exchange(port, std::string("/hakodrop_ranking/post_ranking.php?") + query);
    EXPECT_EQ(StatusLine(Exchange(port, "/a request line with spaces")),
              "HTTP/1.1 400 Malformed request");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(StatusLine(Exchange(port, "/healthz")), "HTTP/1.1 200 OK");
    // As the operator's command would, through a connection of its own.
    const auto storage = OpenStorage((dir.path() / "r.sqlite3").string());
    ASSERT_TRUE(storage->SetHidden(storage->Newest(0, 1).at(0).id, true));
    // The entry counts come from the copy of the top, which sees the change within a poll.
    for (int i = 0; i < 6000 && server->service().CountsFromCopy().hidden != 1; ++i)
        std::this_thread::sleep_for(10ms);

    const std::string answer = Exchange(port, "/metrics");
    ASSERT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const std::string page = Body(answer);

    // Every family is introduced by HELP and TYPE before its first sample, and every sample is
    // a name, optional labels and a number.
    const std::regex help(R"(# HELP (hakodrop_[a-z_]+) .+)");
    const std::regex type(R"(# TYPE (hakodrop_[a-z_]+) (counter|gauge|histogram))");
    const std::regex sample(
        R"((hakodrop_[a-z_]+)(\{[a-z_]+="[^"\\\n]*"(,[a-z_]+="[^"\\\n]*")*\})? -?[0-9.e+]+)");
    std::map<std::string, std::string> types;
    std::string helped;
    std::istringstream lines(page);
    std::smatch m;
    for (std::string line; std::getline(lines, line);) {
        if (std::regex_match(line, m, help)) {
            helped = m[1];
        } else if (std::regex_match(line, m, type)) {
            EXPECT_EQ(m[1], helped) << line;
            types[m[1]] = m[2];
        } else {
            ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
            std::string family = m[1];
            if (types.count(family) == 0)
                for (const char *suffix : {"_bucket", "_sum", "_count"})
                    if (family.ends_with(suffix))
                        family.resize(family.size() - std::strlen(suffix));
            ASSERT_TRUE(types.count(family)) << "a sample before its TYPE: " << line;
        }
    }
    EXPECT_EQ(types["hakodrop_http_requests_total"], "counter");
    EXPECT_EQ(types["hakodrop_commit_duration_seconds"], "histogram");
    EXPECT_EQ(types["hakodrop_open_connections"], "gauge");

    const auto after = Samples(page);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="get_top30ranking",status="200"})"),
              3);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="post_ranking",status="200"})"), 2);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="post_ranking",status="429"})"), 1);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="post_ranking",status="400"})"), 3);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="metrics",status="200"})"), 1);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="healthz",status="200"})"), 2);
    EXPECT_EQ(after.at(R"(hakodrop_http_requests_total{script="other",status="400"})"), 1);
    EXPECT_EQ(after.at("hakodrop_registrations_stored_total"), 2);
    EXPECT_EQ(after.at(R"(hakodrop_registrations_refused_total{reason="rate_limited"})"), 1);
    EXPECT_EQ(after.at(R"(hakodrop_registrations_refused_total{reason="invalid"})"), 3);
    EXPECT_EQ(after.at(R"(hakodrop_registrations_refused_total{reason="not_stored"})"), 0);
    EXPECT_EQ(after.at("hakodrop_rate_limited_requests_total"), 1);
    EXPECT_EQ(after.at("hakodrop_entries_stored"), 2);
    EXPECT_EQ(after.at("hakodrop_entries_hidden"), 1);
    EXPECT_GE(after.at("hakodrop_open_connections"), 1); // this request's own
    // Two registrations in one or two commits; the buckets are cumulative up to the count.
    const double commits = after.at("hakodrop_commit_batch_size_count");
    EXPECT_GE(commits, 1);
    EXPECT_LE(commits, 2);
    EXPECT_EQ(after.at("hakodrop_commit_batch_size_sum"), 2);
    EXPECT_EQ(after.at(R"(hakodrop_commit_batch_size_bucket{le="+Inf"})"), commits);
    EXPECT_EQ(after.at(R"(hakodrop_commit_duration_seconds_bucket{le="+Inf"})"), commits);
    EXPECT_GT(after.at("hakodrop_commit_duration_seconds_sum"), 0);
    EXPECT_LE(after.at(R"(hakodrop_commit_batch_size_bucket{le="1"})"),
              after.at(R"(hakodrop_commit_batch_size_bucket{le="2"})"));
}

// Checks that log holds exactly these access log lines, each given by what stands between its
// time and its bytes and duration.
void ExpectAccessLines(const std::string &log, const std::vector<const char *> &middles)
{
    std::istringstream lines(log);
    std::string line;
    for (const char *middle : middles) {
        ASSERT_TRUE(std::getline(lines, line)) << middle << " is missing from " << log;
        EXPECT_TRUE(std::regex_match(line,
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )"
                                                + std::string(middle) + R"( \d+ \d+\.\d{3}ms)")))
            << line;
    }
    EXPECT_FALSE(std::getline(lines, line)) << line;
}

// The router with a log of its own, behind a proxy at 127.0.0.1.
class RouterLogTest : public testing::Test
{
protected:
    RouterLogTest()
    {
        m_service = std::make_unique<RankingService>(
            OpenStorage((m_dir.path() / "r.sqlite3").string()), RankingService::Options {});
        RouterOptions options;
        options.registrationsPerMinute = 0;
        options.trustedProxies = AddressRanges({*AddressRange::Parse("127.0.0.1")});
        m_router =
            std::make_unique<RankingRouter>(*m_service, std::move(options), m_metrics, &m_log);
    }
    ~RouterLogTest() override { m_router->Join(); }

    unsigned Status(const std::string &target, const std::string &peer,
                    const std::string &forwardedFor = {})
    {
        RankingRouter::Request request(http::verb::get, {target.data(), target.size()}, 11);
        if (!forwardedFor.empty())
            request.set("X-Forwarded-For", forwardedFor);
        std::promise<Answer> later;
        auto future = later.get_future();
        auto now = m_router->Route(request, peer,
                                   [&later](Answer answer) { later.set_value(std::move(answer)); });
        return now ? now->status : future.get().status;
    }

    TempDir m_dir;
    std::ostringstream m_log;
    Metrics m_metrics;
    std::unique_ptr<RankingService> m_service;
    std::unique_ptr<RankingRouter> m_router;
};

TEST_F(RouterLogTest, OneLineARequestAndNoNameOrCommentInIt)
{
    const std::string registration =
        RegistrationTarget(1230, "Zelda Secretname", "33", 1, "my private comment", 90);
    EXPECT_EQ(Status(registration, "127.0.0.1", "203.0.113.9"), 200u);
    // Sent to the wrong place, a registration still keeps its query out of the log.
    EXPECT_EQ(
        Status("/hakodrop_ranking/post_ranking.php/x" + registration.substr(registration.find('?')),
               "192.0.2.1"),
        404u);
    EXPECT_EQ(Status(RankingRowTarget(7), "192.0.2.1", "203.0.113.9"), 200u);

    const std::string log = m_log.str();
    for (const char *secret : {"Zelda", "Secretname", "private", "comment", "1230", "name="})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    // Time, client, method, path, status, bytes and duration. The spoofed header of an untrusted
    // peer is ignored; the row's query is harmless and stays.
    ExpectAccessLines(log,
                      {
                          R"(203\.0\.113\.9 GET /hakodrop_ranking/post_ranking\.php 200)",
                          R"(192\.0\.2\.1 GET /hakodrop_ranking/post_ranking\.php/x 404)",
                          R"(192\.0\.2\.1 GET /hakodrop_ranking/get_top30ranking\.php\?\S+ 200)",
                      });
}

TEST_F(RouterLogTest, MetricsOnlyForTheAddressesAllowedAndNotThroughTheProxyForOthers)
{
    EXPECT_EQ(Status("/metrics", "127.0.0.1"), 200u);
    EXPECT_EQ(Status("/metrics", "::1"), 200u);
    EXPECT_EQ(Status("/metrics", "192.0.2.1"), 404u);
    EXPECT_EQ(Status("/metrics", "127.0.0.1", "192.0.2.1"), 404u); // from outside via the proxy
    EXPECT_EQ(Status("/metrics", "192.0.2.1", "127.0.0.1"), 404u); // a forged header
}

// Requests refused before they could be read get a line too, with the TCP peer as the client
// (no header of theirs is trusted) and the path without its query; a connection that never sent
// a request gets none.
TEST(Observability, TheAccessLogHasALineForEveryRefusedRequest)
{
    TempDir dir;
    Process server(dir,
                   {"--listen", "127.0.0.1:0", "--database", (dir.path() / "r.sqlite3").string(),
                    "--access-log", "--max-connections-per-client", "1"});
    const uint16_t port = server.ServingPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(StatusLine(Exchange(port, "/a request line with spaces", {}, "127.0.0.2")),
              "HTTP/1.1 400 Malformed request");
    EXPECT_EQ(StatusLine(Exchange(port, "/hakodrop_ranking/post_ranking.php?name=Secretname",
                                  "Content-Length: 5\r\n", "127.0.0.3")),
              "HTTP/1.1 413 A request body is not accepted");
    EXPECT_EQ(StatusLine(
                  Exchange(port, "/big", "X-Big: " + std::string(9000, 'a') + "\r\n", "127.0.0.4")),
              "HTTP/1.1 431 Request header too large");
    {
        // The first connection from 127.0.0.5 is admitted before the second (the listening
        // socket hands them over in order), which is one too many.
        net::io_context ioc;
        tcp::socket held(ioc);
        held.open(tcp::v4());
        held.bind({net::ip::make_address("127.0.0.5"), 0});
        held.connect({net::ip::make_address("127.0.0.1"), port});
        EXPECT_EQ(StatusLine(Exchange(port, RankingRowTarget(0), {}, "127.0.0.5")),
                  "HTTP/1.1 503 Too many connections, try again later");
    }
    EXPECT_EQ(StatusLine(Exchange(port, RankingRowTarget(3), {}, "127.0.0.6")), "HTTP/1.1 200 OK");
    server.Kill(SIGTERM);
    ASSERT_EQ(server.Wait(), 0);

    const std::string log = server.Err();
    EXPECT_EQ(log.find("Secretname"), std::string::npos) << log;
    ExpectAccessLines(log,
                      {
                          R"(127\.0\.0\.2 - - 400)",
                          R"(127\.0\.0\.3 GET /hakodrop_ranking/post_ranking\.php 413)",
                          R"(127\.0\.0\.4 GET /big 431)",
                          R"(127\.0\.0\.5 - - 503)",
                          R"(127\.0\.0\.6 GET /hakodrop_ranking/get_top30ranking\.php\?\S+ 200)",
                      });
}

TEST(Observability, TheRateLimitKeysOnTheClientATrustedProxyNames)
{
    TempDir dir;
    RankingServer::Options options = TestServerOptions();
    options.router.registrationsPerMinute = 1;
    options.router.trustedProxies = AddressRanges({*AddressRange::Parse("127.0.0.1")});
    const auto server = StartServer((dir.path() / "r.sqlite3").string(), options);
    const uint16_t port = server->port();
    const auto registration = [port](const std::string &headers, const std::string &from) {
        return StatusLine(
            Exchange(port, RegistrationTarget(100, "Ann", "20", 0, "", 50), headers, from));
    };
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string limited = "HTTP/1.1 429 Too many registrations from this address, try "
                                "again later";
    // Through the proxy: each forwarded client has a bucket of its own.
    EXPECT_EQ(registration("X-Forwarded-For: 203.0.113.1\r\n", "127.0.0.1"), ok);
    EXPECT_EQ(registration("X-Forwarded-For: 203.0.113.1\r\n", "127.0.0.1"), limited);
    EXPECT_EQ(registration("Forwarded: for=203.0.113.2\r\n", "127.0.0.1"), ok);
    // Not the proxy: the header is ignored and the peer's one bucket empties.
    EXPECT_EQ(registration("X-Forwarded-For: 203.0.113.3\r\n", "127.0.0.2"), ok);
    EXPECT_EQ(registration("X-Forwarded-For: 203.0.113.4\r\n", "127.0.0.2"), limited);
}

TEST(Observability, BehindARealNginxTheRateLimitKeysOnThePlayerNotOnNginx)
{
    if (access(Nginx::kBinary, X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed (apt-get install nginx-light)";
    TempDir dir;
    RankingServer::Options options = TestServerOptions();
    options.router.registrationsPerMinute = 1;
    options.router.trustedProxies = AddressRanges({*AddressRange::Parse("127.0.0.1")});
    const auto server = StartServer((dir.path() / "r.sqlite3").string(), options);
    const Nginx nginx(dir.path(), {server->port()});
    ASSERT_TRUE(nginx.WaitReady()) << "nginx did not start; see " << dir.path() / "error.log";

    const auto registration = [&](const std::string &from, const std::string &headers = {}) {
        return StatusLine(
            Exchange(nginx.port(), RegistrationTarget(100, "Ann", "20", 0, "", 50), headers, from));
    };
    const std::string ok = "HTTP/1.1 200 OK";
    EXPECT_EQ(registration("127.0.0.3"), ok);
    EXPECT_EQ(StatusLine(registration("127.0.0.3")).substr(0, 12), "HTTP/1.1 429");
    // Keyed on nginx's own address, this player would find the one token gone.
    EXPECT_EQ(registration("127.0.0.4"), ok);
    // A forged header is kept by nginx on the left and passed over by the server.
    EXPECT_EQ(
        StatusLine(registration("127.0.0.3", "X-Forwarded-For: 203.0.113.77\r\n")).substr(0, 12),
        "HTTP/1.1 429");
    EXPECT_EQ(OpenStorage((dir.path() / "r.sqlite3").string())->Newest(0, 10).size(), 2u);
}

} // namespace
