// The three endpoints through the game's own HTTP client, against SQLite and PostgreSQL alike.
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include "http/ranking_router.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <future>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <set>
#include <sqlite3.h>
#include <thread>

namespace {

// A name's cell in the page's table: the name shown, leading to its player's page (query: the
// name as the address carries it).
std::string NameCell(const std::string &query, const std::string &shown)
{
    return "<td class=\"name\"><a href=\"list_ranking.php?player=" + query + "\">" + shown
        + "</a></td>";
}

using namespace std::chrono_literals;

std::string Row(uint16_t port, int index)
{
    return HttpGet(port, RankingRowTarget(index));
}

std::string Register(uint16_t port, uint32_t points, std::string_view name,
                     std::string_view comment = "", int sex = 0, uint32_t percent = 80,
                     std::string_view age = "20")
{
    return HttpGet(port, RegistrationTarget(points, name, age, sex, comment, percent));
}

std::string Page(uint16_t port, int page = 0)
{
    return HttpGet(port,
                   "/hakodrop_ranking/list_ranking.php"
                       + (page ? "?page=" + std::to_string(page) : std::string()));
}

class RankingServerTest : public testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        m_db = std::make_unique<TestDatabase>(GetParam());
        m_server = StartServer(m_db->Address());
    }
    uint16_t Port() const { return m_server->Port(); }
    std::vector<StoredEntry> AllStored() { return OpenStorage(m_db->Address())->Newest(0, 100000); }

    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<RankingServer> m_server;
};

TEST_P(RankingServerTest, RegistrationAnswersOKAndTheRowFollows)
{
    EXPECT_EQ(Row(Port(), 0), "");
    EXPECT_EQ(Register(Port(), 5000 / 10 * 2, "Alice"), "OK.");
    EXPECT_EQ(Row(Port(), 0), "1\tAlice\t1000");
    EXPECT_EQ(Row(Port(), 1), "");
    EXPECT_EQ(Row(Port(), 999), "");
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/get_top30ranking.php?num=1000"),
              "HTTP/1.1 400 Row number must be a whole number from 0 to 999");
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/get_top30ranking.php"),
              "HTTP/1.1 400 Missing row number");
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/get_top30ranking.php?num=x"),
              "HTTP/1.1 400 Row number must be a whole number from 0 to 999");
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/other.php"), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusOf(Port(), "/"), "HTTP/1.1 302 Found"); // to the page, for people
}

TEST_P(RankingServerTest, TiesShareARankAndKeepTheirOrder)
{
    for (const auto &[points, name] : std::vector<std::pair<uint32_t, std::string>> {
             {500, "A"}, {700, "B"}, {500, "C"}, {900, "D"}, {700, "E"}, {0, "F"}})
        ASSERT_EQ(Register(Port(), points, name), "OK.");
    const std::vector<std::string> expected = {"1\tD\t900", "2\tB\t700", "2\tE\t700", "4\tA\t500",
                                               "4\tC\t500", "6\tF\t0",   ""};
    // One connection for all the rows, as the top-30 window does; twice, same answers.
    for (int round = 0; round < 2; ++round) {
        HttpClient client(Port());
        client.SetHost("127.0.0.1");
        client.Connect(5s);
        for (int i = 0; i < static_cast<int>(expected.size()); ++i)
            EXPECT_EQ(client.Get(RankingRowTarget(i)), expected[i]) << "row " << i;
    }
    // The page ranks the same way.
    const std::string page = Page(Port());
    // Each name in the table leads to its player's page.
    const auto at = [&](const std::string &name) {
        return page.find("<a href=\"list_ranking.php?player=" + name + "\">" + name + "</a>");
    };
    EXPECT_LT(at("D"), at("B"));
    EXPECT_LT(at("B"), at("E"));
    EXPECT_LT(at("E"), at("A"));
    EXPECT_LT(at("A"), at("C"));
    EXPECT_NE(page.find("<td class=\"rank\">4</td>" + NameCell("A", "A")), std::string::npos);
    EXPECT_NE(page.find("<td class=\"rank\">4</td>" + NameCell("C", "C")), std::string::npos);
    EXPECT_NE(page.find("<td class=\"rank\">6</td>" + NameCell("F", "F")), std::string::npos);
}

TEST_P(RankingServerTest, JapaneseTextsRoundTripAsCp932Bytes)
{
    const std::string name = "\x96\xBC\x91O"; // 名前
    const std::string hyou = "\x95\x5C\x8E\xA6"; // 表示: 0x5C as a second byte
    const std::string comment = "\x82\xA8\x82\xE2\x82\xB7\x82\xDD \x95\x5C"; // おやすみ 表
    ASSERT_EQ(Register(Port(), 300, name, comment), "OK.");
    ASSERT_EQ(Register(Port(), 200, hyou, "", 2, 50, "\x8E\x87"), "OK."); // age 紫 (2 bytes)
    EXPECT_EQ(Row(Port(), 0), "1\t" + name + "\t300");
    EXPECT_EQ(Row(Port(), 1), "2\t" + hyou + "\t200");

    const std::string page = Page(Port());
    EXPECT_NE(page.find(NameCell("%96%BC%91O&amp;cs=cp932", "名前")), std::string::npos);
    EXPECT_NE(page.find(NameCell("%95%5C%8E%A6&amp;cs=cp932", "表示")), std::string::npos);
    EXPECT_NE(page.find("<td class=\"comment\">おやすみ 表</td>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"small\">紫</td>"), std::string::npos);
    EXPECT_NE(page.find("charset=\"utf-8\""), std::string::npos);
}

TEST_P(RankingServerTest, StoredTextIsEscapedExactlyOnceOnThePage)
{
    ASSERT_EQ(
        Register(Port(), 100, "<script>alert(1)</script>", "a&amp;b \"q\" 'x' <b>", 0, 80, "<i>"),
        "OK.");
    const std::string page = Page(Port());
    EXPECT_NE(page.find("<td class=\"small\">&lt;i&gt;</td>"), std::string::npos); // the age
    EXPECT_EQ(page.find("<i>"), std::string::npos);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(page.find("a&amp;amp;b &quot;q&quot; &#39;x&#39; &lt;b&gt;"), std::string::npos);
    // The row carries the bytes as they were sent.
    EXPECT_EQ(Row(Port(), 0), "1\t<script>alert(1)</script>\t100");
}

TEST_P(RankingServerTest, SqlLookingInputIsStoredAsText)
{
    const std::string name = "x'); DROP TABLE ranking_entry;--";
    const std::string comment = "1 OR 1=1; DELETE FROM ranking_change; SELECT '\\";
    ASSERT_EQ(Register(Port(), 40, name, comment, 1, 5, "';"), "OK.");
    ASSERT_EQ(Register(Port(), 30, "next"), "OK.");
    EXPECT_EQ(Row(Port(), 0), "1\t" + name + "\t40");
    EXPECT_EQ(Row(Port(), 1), "2\tnext\t30");
    const auto stored = AllStored();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].registration.comment, comment);
    EXPECT_EQ(stored[1].registration.age, "';");
}

TEST_P(RankingServerTest, ConcurrentRegistrationsAreEachStoredOnce)
{
    constexpr int kCount = 200;
    std::vector<std::string> answers(kCount);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCount; ++i)
        threads.emplace_back([&, i] {
            try {
                answers[i] = Register(Port(), (i % 50) * 10, "p" + std::to_string(i));
            } catch (const std::exception &e) {
                answers[i] = e.what();
            }
        });
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(answers[i], "OK.") << i;

    std::multiset<std::string> names;
    for (const StoredEntry &e : AllStored())
        names.insert(e.registration.name);
    EXPECT_EQ(names.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(names.count("p" + std::to_string(i)), 1u) << i;
    // Every one of them is in the rows too, in order.
    std::set<std::string> inRows;
    uint32_t last = UINT32_MAX;
    for (int i = 0; i < kCount; ++i) {
        const RankingRow row = SplitRankingRow(Row(Port(), i));
        inRows.insert(row.name);
        EXPECT_LE(static_cast<uint32_t>(std::stoul(row.points)), last);
        last = std::stoul(row.points);
    }
    EXPECT_EQ(inRows.size(), static_cast<std::size_t>(kCount));
    EXPECT_EQ(Row(Port(), kCount), "");
}

TEST_P(RankingServerTest, RejectedRegistrationsStoreNothing)
{
    const std::string base = "/hakodrop_ranking/post_ranking.php?";
    EXPECT_EQ(StatusOf(Port(), base + "point=2350&name=a&age=1&sex=0&comment=&percent=90"),
              "HTTP/1.1 400 Points above the most a game can give (2340)");
    EXPECT_EQ(StatusOf(Port(), base + "point=15&name=a&age=1&sex=0&comment=&percent=90"),
              "HTTP/1.1 400 Points must be a multiple of 10");
    EXPECT_EQ(StatusOf(Port(), base + "point=10&name=%82&age=1&sex=0&comment=&percent=90"),
              "HTTP/1.1 400 Name is not valid Shift_JIS (CP932) text");
    EXPECT_EQ(StatusOf(Port(), base + "point=10&name=a&age=1&sex=0&comment=%0A&percent=90"),
              "HTTP/1.1 400 Comment contains control characters");
    EXPECT_EQ(StatusOf(Port(), base + "point=10&name=a%ZZ&age=1&sex=0&comment=&percent=90"),
              "HTTP/1.1 400 Malformed percent-escape");
    EXPECT_EQ(StatusOf(Port(), base + "point=10&name=a&age=1&sex=0&comment="),
              "HTTP/1.1 400 Missing field: percent");
    EXPECT_EQ(StatusOf(Port(),
                       base + "point=10&name=a&age=1&sex=0&comment="
                           + std::string(kMaxTargetBytes, 'c') + "&percent=90"),
              "HTTP/1.1 414 Request line too long");
    EXPECT_TRUE(AllStored().empty());
    EXPECT_EQ(Row(Port(), 0), "");
}

TEST_P(RankingServerTest, ThePageIsPaged)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = t; i < 120; i += 4)
                Register(Port(), static_cast<uint32_t>(i) * 10, "n" + std::to_string(i));
        });
    for (auto &t : threads)
        t.join();
    const auto rowsOn = [](const std::string &page) {
        std::size_t count = 0;
        for (std::size_t at = page.find("<tr><td"); at != std::string::npos;
             at = page.find("<tr><td", at + 1))
            ++count;
        return count;
    };
    const std::string first = Page(Port());
    EXPECT_EQ(rowsOn(first), 50u);
    EXPECT_NE(first.find(">n119<"), std::string::npos);
    EXPECT_NE(first.find("登録 120 件"), std::string::npos);
    EXPECT_NE(first.find("href=\"list_ranking.php?page=3\""), std::string::npos);
    const std::string third = Page(Port(), 3);
    EXPECT_EQ(rowsOn(third), 20u);
    EXPECT_NE(third.find("<td class=\"rank\">101</td>" + NameCell("n19", "n19")),
              std::string::npos);
    EXPECT_NE(third.find(">n0<"), std::string::npos);
    // Past the last page: a 404 (whose page leads back to the first).
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/list_ranking.php?page=4"),
              "HTTP/1.1 404 Not Found");
    EXPECT_EQ(StatusOf(Port(), "/hakodrop_ranking/list_ranking.php?page=0"),
              "HTTP/1.1 400 Page must be a whole number from 1");
}

TEST_P(RankingServerTest, HiddenEntriesLeaveTheRankingUntilRestored)
{
    ASSERT_EQ(Register(Port(), 900, "spam"), "OK.");
    ASSERT_EQ(Register(Port(), 500, "fair"), "OK.");
    // The operator command works on the database directly, as another process would.
    auto operatorStore = OpenStorage(m_db->Address());
    const auto entries = operatorStore->Newest(0, 10);
    ASSERT_EQ(entries.size(), 2u);
    ASSERT_EQ(entries[1].registration.name, "spam");
    ASSERT_TRUE(operatorStore->SetHidden(entries[1].id, true));
    EXPECT_FALSE(operatorStore->SetHidden(entries[0].id + 100, true));

    const auto waitForRow = [&](const std::string &expected) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        std::string row;
        while ((row = Row(Port(), 0)) != expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        return row;
    };
    EXPECT_EQ(waitForRow("1\tfair\t500"), "1\tfair\t500");
    EXPECT_EQ(Row(Port(), 1), "");
    // The table follows the copy of the top at once; the pictures (the records name their
    // holders) follow their own counts within a poll of the change.
    const auto until = std::chrono::steady_clock::now() + 5s;
    std::string page;
    while ((page = Page(Port())).find("spam") != std::string::npos
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(page.find("spam"), std::string::npos);

    ASSERT_TRUE(operatorStore->SetHidden(entries[1].id, false));
    EXPECT_EQ(waitForRow("1\tspam\t900"), "1\tspam\t900");
    EXPECT_EQ(Row(Port(), 1), "2\tfair\t500");
}

TEST_P(RankingServerTest, ARestartKeepsEveryRegistration)
{
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(Register(Port(), static_cast<uint32_t>(i) * 10, "r" + std::to_string(i)), "OK.");
    m_server.reset();
    m_server = StartServer(m_db->Address());
    EXPECT_EQ(Row(Port(), 0), "1\tr19\t190");
    EXPECT_EQ(Row(Port(), 19), "20\tr0\t0");
    EXPECT_EQ(AllStored().size(), 20u);
}

TEST_P(RankingServerTest, RowsStayRightOnceMoreEntriesThanRowsAreStored)
{
    // Straight to the service: a thousand registrations over HTTP would only slow the test.
    const auto registerAll = [&](const std::vector<std::pair<uint32_t, std::string>> &entries) {
        std::promise<void> allDone;
        std::atomic<std::size_t> left {entries.size()};
        std::atomic<bool> allStored {true};
        for (const auto &[points, name] : entries) {
            Registration r;
            r.points = points;
            r.name = name;
            m_server->Service().Register(r, [&](bool stored) {
                allStored = allStored && stored;
                if (--left == 0)
                    allDone.set_value();
            });
        }
        allDone.get_future().wait();
        return allStored.load();
    };
    std::vector<std::pair<uint32_t, std::string>> ties;
    for (int i = 0; i < 1000; ++i)
        ties.push_back({1000, "e" + std::to_string(i)});
    ASSERT_TRUE(registerAll(ties));
    EXPECT_EQ(Row(Port(), 0), "1\te0\t1000");
    EXPECT_EQ(Row(Port(), 999), "1\te999\t1000");

    ASSERT_TRUE(registerAll({{500, "low"}, {1000, "late tie"}})); // both rank after row 999
    EXPECT_EQ(Row(Port(), 999), "1\te999\t1000");

    ASSERT_TRUE(registerAll({{2000, "high"}}));
    EXPECT_EQ(Row(Port(), 0), "1\thigh\t2000");
    EXPECT_EQ(Row(Port(), 1), "2\te0\t1000");
    EXPECT_EQ(Row(Port(), 999), "2\te998\t1000");

    // Read afresh from the database, the rows are the same.
    m_server.reset();
    m_server = StartServer(m_db->Address());
    EXPECT_EQ(Row(Port(), 0), "1\thigh\t2000");
    EXPECT_EQ(Row(Port(), 999), "2\te998\t1000");
    const std::string lastPage = Page(Port(), 21);
    EXPECT_NE(lastPage.find("<span class=\"medal r2\">2</span></td>"
                            + NameCell("late%20tie", "late tie")),
              std::string::npos);
    EXPECT_NE(lastPage.find("<td class=\"rank\">1,003</td>" + NameCell("low", "low")),
              std::string::npos);
}

TEST_P(RankingServerTest, ServersSharingADatabaseSeeEachOthersRegistrations)
{
    auto second = StartServer(m_db->Address());
    ASSERT_EQ(Register(Port(), 100, "first"), "OK.");
    ASSERT_EQ(Register(second->Port(), 200, "second"), "OK.");
    ASSERT_EQ(Register(Port(), 200, "third"), "OK.");
    for (uint16_t p : {Port(), second->Port()}) {
        std::string top;
        for (int i = 0; i < 250 && (top = Row(p, 2)) != "3\tfirst\t100"; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(Row(p, 0), "1\tsecond\t200") << p;
        EXPECT_EQ(Row(p, 1), "1\tthird\t200") << p;
        EXPECT_EQ(top, "3\tfirst\t100") << p;
    }
}

TEST_P(RankingServerTest, OpeningAnExistingDatabaseSaysNothing)
{
    testing::internal::CaptureStderr();
    OpenStorage(m_db->Address()); // the server opened it first and created the tables
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Another process holding the database's write lock, as a long transaction of its own would:
// SQLite's file lock, or PostgreSQL's lock on the change counter's row.
class OtherWriter
{
public:
    // wholeTable: on PostgreSQL, the entries' table locked against readers too, as a schema
    // change or a VACUUM FULL would hold it.
    OtherWriter(Backend backend, const std::string &address, bool wholeTable = false)
    {
        if (backend == Backend::PostgreSQL) {
            m_pg = PQconnectdb(address.c_str());
            Exec("BEGIN");
            if (wholeTable)
                Exec("LOCK TABLE ranking_entry IN ACCESS EXCLUSIVE MODE");
            Exec("UPDATE ranking_change SET version = version WHERE id = 1");
        } else {
            sqlite3_open(address.c_str(), &m_sqlite);
            Exec("BEGIN IMMEDIATE");
        }
    }
    ~OtherWriter()
    {
        Exec("COMMIT");
        if (m_pg)
            PQfinish(m_pg);
        sqlite3_close(m_sqlite);
    }
    OtherWriter(const OtherWriter &) = delete;
    OtherWriter &operator=(const OtherWriter &) = delete;

private:
    void Exec(const char *sql)
    {
        if (m_pg) {
            PGresult *r = PQexec(m_pg, sql);
            EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(m_pg);
            PQclear(r);
        } else {
            EXPECT_EQ(sqlite3_exec(m_sqlite, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
    }
    PGconn *m_pg = nullptr;
    sqlite3 *m_sqlite = nullptr;
};

TEST_P(RankingServerTest, ALockedDatabaseGetsRegistrationsRefusedOnceTheyWaitedTooLong)
{
    m_server.reset();
    RankingServer::Options options = TestServerOptions();
    options.service.registrationTimeout = 300ms;
    m_server = StartServer(m_db->Address(), options);
    {
        OtherWriter other(GetParam(), m_db->Address());
        // Several, so that some queue behind the batch that waits for the lock.
        std::vector<std::future<std::string>> answers;
        for (int i = 0; i < 4; ++i) {
            answers.push_back(std::async(std::launch::async, [this, i] {
                // Far more than the bound, far less than SQLite's own 10 s wait for a lock.
                HttpClient client(Port());
                client.SetHost("127.0.0.1");
                client.SetIoTimeout(5s);
                client.Connect(5s);
                try {
                    return client.Get(RegistrationTarget(10 * i, "w", "", 0, "", 50));
                } catch (const HttpError &e) {
                    return std::string(e.what());
                }
            }));
            std::this_thread::sleep_for(50ms);
        }
        // Without the bound they would wait for the lock, which is held until they are answered.
        for (auto &answer : answers)
            EXPECT_EQ(answer.get(),
                      "HTTP/1.1 503 The ranking could not be stored, try again later");
    }
    EXPECT_EQ(Register(Port(), 500, "after"), "OK.");
    const auto stored = AllStored();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].registration.name, "after");
}

TEST_P(RankingServerTest, WhileAnotherWriterHoldsTheLockHealthzSays503InTimeAndMetricsAnswer)
{
    m_server.reset();
    RankingServer::Options options = TestServerOptions();
    options.service.healthTimeout = 300ms;
    m_server = StartServer(m_db->Address(), options);
    EXPECT_EQ(StatusOf(Port(), "/healthz"), "200");
    {
        // Reads go on as before (on SQLite; on PostgreSQL this lock stops them too), so only a
        // write shows that no registration could be stored. Without the time limit, /healthz and
        // /metrics would wait for the lock and the client would give up after 20 s.
        OtherWriter other(GetParam(), m_db->Address(), true);
        EXPECT_EQ(StatusOf(Port(), "/healthz"), "HTTP/1.1 503 Service Unavailable");
        EXPECT_NE(HttpGet(Port(), "/metrics").find("\nhakodrop_entries_stored 0\n"),
                  std::string::npos);
    }
    // A probe begun while the lock was held may still be waiting for it, and the next probe's
    // commit must then fit in the short limit above: on a loaded machine it can miss it, so the
    // check is that health comes back, within a bound far above any machine's pace.
    std::string health;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while ((health = StatusOf(Port(), "/healthz")) != "200"
           && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(health, "200");
}

INSTANTIATE_TEST_SUITE_P(SQLite, RankingServerTest, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, RankingServerTest, testing::Values(Backend::PostgreSQL));

TEST(RankingServerLimits, RegistrationsPerAddressAreRateLimited)
{
    TestDatabase db(Backend::SQLite);
    auto server = StartServer(db.Address(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Register(server->Port(), 10, "a"), "OK.");
    EXPECT_EQ(StatusOf(server->Port(), RegistrationTarget(10, "a", "", 0, "", 50)),
              "HTTP/1.1 429 Too many registrations from this address, try again later");
    // Rows are not limited.
    EXPECT_EQ(Row(server->Port(), 2), "1\ta\t10");
    EXPECT_EQ(OpenStorage(db.Address())->Newest(0, 10).size(), 3u);
}

} // namespace
