// Two server processes on one PostgreSQL behind one nginx: whichever process a registration
// reaches, both show it in their rows and on their page within a second, in the same order with
// the same ranks.
#include "net/ranking_protocol.h"

#include "model/registration.h"
#include "support/server_fixture.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The ranking as one server shows it, one "rank name points" line an entry.
std::string RowsOf(uint16_t port)
{
    std::string view;
    for (int index = 0; index <= kMaxRowIndex; ++index) {
        const std::string body = HttpGet(port, RankingRowTarget(index));
        if (body.empty())
            break;
        const RankingRow row = SplitRankingRow(body);
        view += row.rank + " " + row.name + " " + row.points + "\n";
    }
    return view;
}

std::string PageOf(uint16_t port)
{
    const std::string page = HttpGet(port, "/hakodrop_ranking/list_ranking.php");
    // A medal wraps the first three ranks, and a link to the player's page each name.
    static const std::regex row(
        R"re(<tr><td class="rank">(?:<span class="medal r\d">)?(\d+))re"
        R"re((?:</span>)?</td><td class="name"><a href="[^"]*">([^<]*)</a></td>)re"
        R"re(<td class="num points">(\d+)<)re");
    std::string view;
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it)
        view += (*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + "\n";
    return view;
}

struct Registered
{
    std::string name;
    uint32_t points;
};

// Points descending, then the earlier registration; equal points share the rank of the first.
std::string RankingOf(std::vector<Registered> registered)
{
    std::stable_sort(registered.begin(), registered.end(),
                     [](const Registered &a, const Registered &b) { return a.points > b.points; });
    std::string view;
    for (std::size_t i = 0, rank = 1; i < registered.size(); ++i) {
        if (i > 0 && registered[i].points != registered[i - 1].points)
            rank = i + 1;
        view += std::to_string(rank) + " " + registered[i].name + " "
            + std::to_string(registered[i].points) + "\n";
    }
    return view;
}

TEST(MultiProcessOnPostgreSQL, EveryRegistrationShowsOnBothServersWithinASecond)
{
    if (access(Nginx::kBinary, X_OK) != 0)
        GTEST_SKIP() << "nginx is not installed (apt-get install nginx-light)";
    const TestDatabase db(Backend::PostgreSQL);
    TempDir dir;
    // Started together on the empty database, so both create its tables at once.
    const auto serve = [&] {
        return std::make_unique<Process>(
            dir,
            std::vector<std::string> {"--listen", "127.0.0.1:0", "--database", db.Address(),
                                      "--rate-limit", "0", "--threads", "2", "--trusted-proxy",
                                      "127.0.0.1"});
    };
    const auto first = serve(), second = serve();
    const uint16_t ports[] = {first->ServingPort(), second->ServingPort()};
    ASSERT_NE(ports[0], 0);
    ASSERT_NE(ports[1], 0);
    const Nginx nginx(dir.Path(), {ports[0], ports[1]});
    ASSERT_TRUE(nginx.WaitReady()) << "nginx did not start; see " << dir.Path() / "error.log";

    // Ties between the processes and through nginx (which takes turns between the two), and
    // entries that rank above ones registered before them.
    struct Step
    {
        uint16_t port;
        Registered entry;
    };
    const Step steps[] = {
        {ports[0], {"a1", 500}},     {ports[1], {"b1", 500}},     {nginx.Port(), {"n1", 700}},
        {nginx.Port(), {"n2", 500}}, {ports[1], {"b2", 900}},     {ports[0], {"a2", 100}},
        {nginx.Port(), {"n3", 700}}, {nginx.Port(), {"n4", 900}}, {ports[0], {"a3", 700}},
    };
    std::vector<Registered> registered;
    for (const Step &step : steps) {
        ASSERT_TRUE(IsRegistrationAccepted(HttpGet(
            step.port, RegistrationTarget(step.entry.points, step.entry.name, "20", 0, "", 50))))
            << step.entry.name;
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        registered.push_back(step.entry);
        const std::string expected = RankingOf(registered);
        std::string views[4];
        const auto shown = [&] {
            for (int i = 0; i < 2; ++i) {
                views[2 * i] = RowsOf(ports[i]);
                views[2 * i + 1] = PageOf(ports[i]);
            }
            return std::all_of(std::begin(views), std::end(views),
                               [&](const std::string &view) { return view == expected; });
        };
        while (!shown() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(views[2 * i], expected)
                << "rows of server " << i << " after " << step.entry.name;
            EXPECT_EQ(views[2 * i + 1], expected)
                << "page of server " << i << " after " << step.entry.name;
        }
    }
}

} // namespace
