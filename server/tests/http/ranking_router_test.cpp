// The router without a socket: the exact bytes of its answers (headers, HEAD, HTTP/1.0, methods
// the game never uses), client addresses other than loopback's, and a database that fails.
#include "net/ranking_protocol.h"

#include "http/ranking_router.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"
#include "web/ranking_page.h"
#include "web/ranking_views.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <tuple>

namespace {

namespace http = boost::beast::http;

// A real store, which fails registrations and reads while failing is set, and whose
// writes (registrations and write probes) stop dead while writes are held, as on a hung disk; the
// flushes of a store that flushes apart from its commits (SQLite) stop while flushes are held.
class FailingStorage final : public Storage
{
public:
    explicit FailingStorage(std::unique_ptr<Storage> inner)
        : m_inner(std::move(inner))
    {
    }
    std::atomic<bool> failing {false};
    std::atomic<bool> writesFailing {false}; // registrations and write probes only
    std::atomic<bool> flushesFailing {false};

    uint64_t InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                         const StillWanted &stillWanted) override
    {
        return Insert(entries, ids, stillWanted, &Storage::InsertBatch);
    }
    uint64_t InsertBatchUnflushed(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                                  const StillWanted &stillWanted) override
    {
        return Insert(entries, ids, stillWanted, &Storage::InsertBatchUnflushed);
    }
    bool FlushesApart() const override { return m_inner->FlushesApart(); }
    void Flush() override
    {
        if (flushesFailing)
            throw StorageError("disk I/O error");
        Wait(m_flushesHeld, m_stuckFlushes);
        m_inner->Flush();
    }
    Clock::time_point TidyUp(bool finishing) override { return m_inner->TidyUp(finishing); }
    void HoldFlushes(bool held) { SetGate(m_flushesHeld, held); }
    bool WaitForStuckFlushes(int count) { return WaitForStuck(m_stuckFlushes, count); }
    // Where held writes stop: before anything is written (as for a lock), or in the commit.
    std::atomic<bool> holdInCommit {false};
    void ProbeWrite(std::chrono::milliseconds lockWait) override
    {
        Check();
        if (writesFailing)
            throw StorageError("attempt to write a readonly database");
        WaitForWrites();
        m_inner->ProbeWrite(lockWait);
    }
    void HoldWrites(bool held) { SetGate(m_writesHeld, held); }
    // Waits until count writes are stuck at the held gate; false when they are not within a
    // bound no loaded machine reaches.
    bool WaitForStuckWrites(int count) { return WaitForStuck(m_stuckWrites, count); }
    // Opens every gate for good, so that the service's threads can end whatever a test left
    // held when it failed.
    void Release()
    {
        {
            std::lock_guard lock(m_gateMutex);
            m_released = true;
            m_held = m_writesHeld = m_flushesHeld = false;
        }
        m_gateOpened.notify_all();
    }
    std::vector<StoredEntry> RankedAfter(const RankingKey &start, bool inclusive,
                                         int64_t limit) override
    {
        CheckAndWait();
        return m_inner->RankedAfter(start, inclusive, limit);
    }
    std::vector<StoredEntry> BestOfEach(const std::optional<RankingKey> &after,
                                        int64_t limit) override
    {
        CheckAndWait();
        return m_inner->BestOfEach(after, limit);
    }
    std::vector<StoredEntry> RankedBefore(const RankingKey &start, int64_t limit) override
    {
        CheckAndWait();
        return m_inner->RankedBefore(start, limit);
    }
    RankingSlice Ranked(int64_t offset, int64_t limit) override
    {
        CheckAndWait();
        return m_inner->Ranked(offset, limit);
    }
    std::optional<RankingSlice> RankedFrom(const RankingKey &start, bool inclusive, int64_t offset,
                                           int64_t limit, uint64_t version) override
    {
        CheckAndWait();
        auto slice = m_inner->RankedFrom(start, inclusive, offset, limit, version);
        seeks += slice.has_value();
        return slice;
    }
    std::atomic<int> seeks {0}; // pages read by a seek rather than by counting
    // While held, every read of the ranking waits, as one slow scan after another would.
    void Hold(bool held) { SetGate(m_held, held); }
    uint64_t Version() override { return m_inner->Version(); }
    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override
    {
        return m_inner->Newest(offset, limit);
    }
    bool SetHidden(int64_t id, bool hidden) override { return m_inner->SetHidden(id, hidden); }
    RankingSlice RankedWithin(int64_t fromMs, int64_t toMs, int64_t offset, int64_t limit) override
    {
        CheckAndWait();
        return m_inner->RankedWithin(fromMs, toMs, offset, limit);
    }
    std::vector<StoredEntry> RankedWithinAfter(int64_t fromMs, int64_t toMs,
                                               const RankingKey &start, bool inclusive,
                                               int64_t limit,
                                               std::optional<int64_t> periodEntries) override
    {
        CheckAndWait();
        return m_inner->RankedWithinAfter(fromMs, toMs, start, inclusive, limit, periodEntries);
    }
    std::vector<StoredEntry> RankedWithinBefore(int64_t fromMs, int64_t toMs,
                                                const RankingKey &start, int64_t limit,
                                                std::optional<int64_t> periodEntries) override
    {
        CheckAndWait();
        return m_inner->RankedWithinBefore(fromMs, toMs, start, limit, periodEntries);
    }
    NameMatches FindByName(const std::string &part, int64_t offset, int64_t limit) override
    {
        CheckAndWait();
        return m_inner->FindByName(part, offset, limit);
    }
    std::vector<StoredEntry> VisibleByIds(const std::vector<int64_t> &ids) override
    {
        return m_inner->VisibleByIds(ids);
    }
    int64_t Hidden() override { return m_inner->Hidden(); }
    FiguresRead ReadFigures(const std::vector<int64_t> &bounds) override
    {
        return m_inner->ReadFigures(bounds);
    }
    FiguresAfter EntriesAfterId(int64_t id, int64_t limit) override
    {
        return m_inner->EntriesAfterId(id, limit);
    }
    NamedEntries Named(const std::string &name) override { return m_inner->Named(name); }
    EntryCounts Counts() override { return m_inner->Counts(); }
    EntryCounts ImportAll(EntryStream &source, bool replace) override
    {
        return m_inner->ImportAll(source, replace);
    }

private:
    void Check() const
    {
        if (failing)
            throw StorageError("the disk is gone");
    }
    void CheckAndWait()
    {
        Check();
        std::unique_lock lock(m_gateMutex);
        m_gateOpened.wait(lock, [this] { return !m_held; });
    }
    using InsertCall = uint64_t (Storage::*)(const std::vector<NewEntry> &, std::vector<int64_t> &,
                                             const StillWanted &);
    uint64_t Insert(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                    const StillWanted &stillWanted, InsertCall insert)
    {
        Check();
        if (writesFailing)
            throw StorageError("attempt to write a readonly database");
        Storage &inner = *m_inner;
        if (!holdInCommit) {
            WaitForWrites();
            return (inner.*insert)(entries, ids, stillWanted);
        }
        // Past the last look at whether the batch is wanted: the commit itself hangs.
        return (inner.*insert)(entries, ids, [&] {
            const bool wanted = !stillWanted || stillWanted();
            WaitForWrites();
            return wanted;
        });
    }
    void WaitForWrites() { Wait(m_writesHeld, m_stuckWrites); }
    void SetGate(bool &gate, bool held)
    {
        {
            std::lock_guard lock(m_gateMutex);
            gate = held && !m_released;
        }
        m_gateOpened.notify_all();
    }
    bool WaitForStuck(const int &stuck, int count)
    {
        std::unique_lock lock(m_gateMutex);
        return m_gateOpened.wait_for(lock, std::chrono::seconds(60),
                                     [&] { return stuck >= count; });
    }
    void Wait(const bool &held, int &stuck)
    {
        std::unique_lock lock(m_gateMutex);
        ++stuck;
        m_gateOpened.notify_all();
        m_gateOpened.wait(lock, [&] { return !held; });
        --stuck;
    }
    std::unique_ptr<Storage> m_inner;
    std::mutex m_gateMutex;
    std::condition_variable m_gateOpened;
    bool m_held = false;
    bool m_writesHeld = false;
    bool m_flushesHeld = false;
    bool m_released = false;
    int m_stuckWrites = 0;
    int m_stuckFlushes = 0;
};

const std::string kPlainHead =
    "Content-Type: text/plain; charset=Windows-31J\r\nCache-Control: no-store\r\n";

class RankingRouterTest : public testing::Test
{
protected:
    // On a file of its own, or on a new database of the backend given.
    explicit RankingRouterTest(unsigned registrationsPerMinute = 0,
                               RankingService::Options options = {},
                               std::optional<Backend> backend = std::nullopt)
    {
        if (backend)
            m_database.emplace(*backend);
        auto storage = std::make_unique<FailingStorage>(OpenStorage(
            m_database ? m_database->Address() : (m_dir.Path() / "r.sqlite3").string()));
        m_storage = storage.get();
        m_service = std::make_unique<RankingService>(std::move(storage), options);
        RouterOptions routerOptions;
        routerOptions.registrationsPerMinute = registrationsPerMinute;
        m_router = std::make_unique<RankingRouter>(*m_service, routerOptions, m_metrics);
    }
    // Before the router and the service go: their threads may be held at a gate by a test that
    // failed before it opened it again.
    ~RankingRouterTest() override { m_storage->Release(); }

    // How long an answer the router gives later may take on a loaded machine: a bound on a
    // failure, never a wait.
    static constexpr auto kAnswerLimit = std::chrono::seconds(60);

    // The answer to come, whether the router gives it at once or later.
    std::future<Answer> Send(const std::string &target, const std::string &client = "192.0.2.1")
    {
        RankingRouter::Request request(http::verb::get, {target.data(), target.size()}, 11);
        auto later = std::make_shared<std::promise<Answer>>();
        auto future = later->get_future();
        auto now = m_router->Route(request, client,
                                   [later](Answer answer) { later->set_value(std::move(answer)); });
        if (now)
            later->set_value(std::move(*now));
        return future;
    }

    // The answer on the wire, whether the router gives it at once or later.
    std::string Wire(http::verb method, const std::string &target, unsigned version = 11,
                     const std::string &connection = {}, const std::string &client = "192.0.2.1")
    {
        RankingRouter::Request request(method, {target.data(), target.size()}, version);
        if (!connection.empty())
            request.set(http::field::connection, {connection.data(), connection.size()});
        auto later = std::make_shared<std::promise<Answer>>();
        auto future = later->get_future();
        auto now = m_router->Route(request, client,
                                   [later](Answer answer) { later->set_value(std::move(answer)); });
        if (!now && future.wait_for(kAnswerLimit) != std::future_status::ready) {
            ADD_FAILURE() << target << " had no answer within " << kAnswerLimit.count() << " s";
            return {};
        }
        const Answer answer = now ? std::move(*now) : future.get();
        std::string out;
        answer.AppendWire(out);
        return out;
    }
    std::string Get(const std::string &target, const std::string &client = "192.0.2.1")
    {
        return Wire(http::verb::get, target, 11, {}, client);
    }
    static std::string StatusLine(const std::string &wire)
    {
        return wire.substr(0, wire.find('\r'));
    }

    TempDir m_dir;
    std::optional<TestDatabase> m_database;
    FailingStorage *m_storage = nullptr;
    Metrics m_metrics;
    std::unique_ptr<RankingService> m_service;
    std::unique_ptr<RankingRouter> m_router;
};

TEST_F(RankingRouterTest, AnswersAreExactlyTheseBytes)
{
    ASSERT_EQ(Get(RegistrationTarget(1000, "Alice", "20", 0, "", 80)),
              "HTTP/1.1 200 OK\r\n" + kPlainHead + "Content-Length: 3\r\n\r\nOK.");
    const std::string row = RankingRowTarget(0);
    // Rows carry what players wrote: no browser may take them for anything but text.
    const std::string rowHead = "HTTP/1.1 200 OK\r\n" + kPlainHead
        + "X-Content-Type-Options: nosniff\r\nContent-Length: 12\r\n";
    const std::string register_ = RegistrationTarget(10, "b", "", 0, "", 50);
    struct Case
    {
        http::verb method;
        std::string target;
        unsigned version;
        std::string connection;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {http::verb::get, row, 11, "", rowHead + "\r\n1\tAlice\t1000"},
        {http::verb::head, row, 11, "", rowHead + "\r\n"}, // the GET's length, no body
        {http::verb::get, row, 10, "", rowHead + "Connection: close\r\n\r\n1\tAlice\t1000"},
        {http::verb::get, row, 10, "keep-alive",
         rowHead + "Connection: keep-alive\r\n\r\n1\tAlice\t1000"},
        {http::verb::get, row, 11, "close", rowHead + "Connection: close\r\n\r\n1\tAlice\t1000"},
        {http::verb::post, row, 11, "",
         "HTTP/1.1 405 Only GET is served\r\n" + kPlainHead
             + "Content-Length: 0\r\nAllow: GET, HEAD\r\n\r\n"},
        {http::verb::head, register_, 11, "",
         "HTTP/1.1 405 Registrations need GET\r\n" + kPlainHead
             + "Content-Length: 0\r\nAllow: GET\r\n\r\n"},
        {http::verb::get, "/", 11, "",
         "HTTP/1.1 302 Found\r\n" + kPlainHead
             + "Content-Length: 0\r\nLocation: /hakodrop_ranking/list_ranking.php\r\n\r\n"},
        {http::verb::get, "/hakodrop_ranking/", 10, "keep-alive",
         "HTTP/1.1 302 Found\r\n" + kPlainHead
             + "Content-Length: 0\r\nLocation: /hakodrop_ranking/list_ranking.php\r\n"
               "Connection: keep-alive\r\n\r\n"},
        {http::verb::get, "/robots.txt", 11, "",
         "HTTP/1.1 404 Not Found\r\n" + kPlainHead + "Content-Length: 0\r\n\r\n"},
        {http::verb::get, "/hakodrop_ranking/get_top30ranking.php?num=-1", 11, "",
         "HTTP/1.1 400 Row number must be a whole number from 0 to 999\r\n" + kPlainHead
             + "Content-Length: 0\r\n\r\n"},
        // However the client wants to go on, a target past the limit ends the connection.
        {http::verb::get, row + "&x=" + std::string(kMaxTargetBytes, 'x'), 11, "keep-alive",
         "HTTP/1.1 414 Request line too long\r\n" + kPlainHead
             + "Content-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(Wire(c.method, c.target, c.version, c.connection), c.expected) << "case " << i;
    }
    // The HEAD registration stored nothing.
    EXPECT_EQ(m_storage->Newest(0, 10).size(), 1u);
}

TEST_F(RankingRouterTest, APageIsHtmlAndItsHeadCarriesTheLengthOfTheGet)
{
    const std::string page = Get("/hakodrop_ranking/list_ranking.php");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Cache-Control: no-cache\r\nETag: \"";
    ASSERT_EQ(page.rfind(head, 0), 0u) << page.substr(0, 200);
    const std::string afterTag = "\"\r\nAccess-Control-Allow-Origin: *\r\n"
                                 "Access-Control-Expose-Headers: ETag\r\n"
                                 "Vary: Accept-Encoding\r\n"
                                 "X-Content-Type-Options: nosniff\r\nContent-Length: ";
    const std::size_t lengthAt = page.find(afterTag) + afterTag.size();
    const std::size_t end = page.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    ASSERT_LT(lengthAt, end) << page.substr(0, 300);
    const std::string length = page.substr(lengthAt, end - lengthAt);
    EXPECT_EQ(length, std::to_string(page.size() - end - 4));
    EXPECT_EQ(Wire(http::verb::head, "/hakodrop_ranking/list_ranking.php"),
              page.substr(0, end + 4));
}

// Pages past the copy of the top are read by each backend's own queries.
class DeepPagesTest : public RankingRouterTest, public testing::WithParamInterface<Backend>
{
protected:
    DeepPagesTest()
        : RankingRouterTest(0, {}, GetParam())
    {
    }

    // The page as the ranking rule makes it, worked out here from every entry the store holds
    // rather than read through its ranking queries.
    RankingSlice ExpectedPage(int page)
    {
        std::vector<StoredEntry> all = m_storage->Newest(0, 1000000);
        std::erase_if(all, [](const StoredEntry &e) { return e.hidden; });
        const auto key = [](const StoredEntry &e) {
            return std::tuple(-static_cast<int64_t>(e.registration.points), e.registeredAtMs, e.id);
        };
        std::sort(all.begin(), all.end(),
                  [&](const StoredEntry &a, const StoredEntry &b) { return key(a) < key(b); });
        RankingSlice slice;
        slice.visible = static_cast<int64_t>(all.size());
        slice.offset = static_cast<int64_t>(page - 1) * kPageSize;
        for (int64_t i = slice.offset; i < slice.visible && i < slice.offset + kPageSize; ++i)
            slice.entries.push_back(all[i]);
        if (!slice.entries.empty())
            slice.aboveFirst = std::count_if(all.begin(), all.end(), [&](const StoredEntry &e) {
                return e.registration.points > slice.entries.front().registration.points;
            });
        return slice;
    }
};

TEST_P(DeepPagesTest, QueueBoundedAndTheFirstPagesNeverWaitBehindThem)
{
    // 1,100 entries with ties: pages 21 and 22 lie past the copy of the top 1000.
    std::promise<void> allStored;
    std::atomic<int> left {1100};
    for (int i = 0; i < 1100; ++i) {
        Registration r;
        r.points = static_cast<uint32_t>(i % 37) * 10;
        r.name = "p" + std::to_string(i);
        r.age = "<" + std::to_string(i % 10) + ">";
        r.comment = "c&" + std::to_string(i);
        m_service->Register(r, [&](bool stored) {
            EXPECT_TRUE(stored);
            if (--left == 0)
                allStored.set_value();
        });
    }
    allStored.get_future().wait();
    const auto target = [](int page) {
        return "/hakodrop_ranking/list_ranking.php?page=" + std::to_string(page);
    };
    // Whether a page comes from the copy, from the database by a seek to a known entry or from
    // the database by counting, it is the same page, and the one the ranking rule makes.
    const auto expectSamePages = [&](const std::vector<int> &pages) {
        for (int page : pages) {
            const std::string wire = Get(target(page));
            const std::string body = wire.substr(wire.find("\r\n\r\n") + 4);
            const RankingSlice counted = m_storage->Ranked((page - 1) * kPageSize, kPageSize);
            ListQuery list;
            list.page = page;
            const std::string figures = PageFigures(*m_service, list, nullptr, std::time(nullptr));
            EXPECT_EQ(body, RenderRankingPage(counted, page, figures)) << "page " << page;
            EXPECT_EQ(body, RenderRankingPage(ExpectedPage(page), page, figures))
                << "page " << page;
        }
    };
    // 21 seeks from the copy's last entry, 22 and 23 from the page before, 22 and 21 again from
    // their own first entries.
    expectSamePages({1, 2, 20, 21, 22, 23, 22, 21});
    EXPECT_EQ(m_storage->seeks, 5);
    // A registration moves every deep entry down one: the keys kept no longer hold.
    std::promise<void> stored;
    Registration top;
    top.points = 2000;
    top.name = "top";
    m_service->Register(top, [&](bool) { stored.set_value(); });
    stored.get_future().wait();
    expectSamePages({22, 21, 22});
    EXPECT_EQ(m_storage->seeks, 7); // 21 from the copy, then 22 from 21

    m_storage->Hold(true);
    const auto route = [this](const std::string &t, std::vector<std::future<Answer>> &pending) {
        RankingRouter::Request request(http::verb::get, {t.data(), t.size()}, 11);
        auto later = std::make_shared<std::promise<Answer>>();
        pending.push_back(later->get_future());
        auto now = m_router->Route(request, "192.0.2.1",
                                   [later](Answer answer) { later->set_value(std::move(answer)); });
        if (now)
            later->set_value(std::move(*now));
    };
    std::vector<std::future<Answer>> deep;
    for (unsigned i = 0; i < kMaxPagesQueued + 4; ++i)
        route(target(22), deep);
    std::vector<std::future<Answer>> first;
    for (int page : {1, 20})
        route(target(page), first);
    for (auto &answer : first) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "a first page waits behind the deep ones";
        EXPECT_EQ(answer.get().status, 200u);
    }
    std::size_t refused = 0;
    for (auto &answer : deep)
        if (answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            const Answer a = answer.get();
            EXPECT_EQ(a.status, 503u);
            EXPECT_EQ(a.reason, "Too many page requests, try again later");
            ++refused;
        }
    EXPECT_EQ(refused, 4u);
    m_storage->Hold(false);
    for (auto &answer : deep) {
        if (answer.valid()) {
            ASSERT_EQ(answer.wait_for(kAnswerLimit), std::future_status::ready);
            EXPECT_EQ(answer.get().status, 200u);
        }
    }
    // A page past the copy is read from the database, and gets 503 while that fails.
    m_storage->failing = true;
    EXPECT_EQ(StatusLine(Get(target(22))),
              "HTTP/1.1 503 The ranking cannot be read now, try again later");
    EXPECT_EQ(StatusLine(Get(target(1))), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(SQLite, DeepPagesTest, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, DeepPagesTest, testing::Values(Backend::PostgreSQL));

class RateLimitedRouterTest : public RankingRouterTest
{
protected:
    RateLimitedRouterTest()
        : RankingRouterTest(2)
    {
    }
};

TEST_F(RateLimitedRouterTest, EachAddressHasItsOwnBudgetAndRefusalsCostNothing)
{
    const std::string valid = RegistrationTarget(10, "a", "", 0, "", 50);
    const std::string invalid = RegistrationTarget(15, "a", "", 0, "", 50); // not a multiple of 10
    const std::string limited = "HTTP/1.1 429 Too many registrations from this address, try again "
                                "later";
    EXPECT_EQ(StatusLine(Get(valid, "192.0.2.1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Get(valid, "192.0.2.1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Get(valid, "192.0.2.1")), limited);

    EXPECT_EQ(StatusLine(Get(invalid, "2001:db8::1")),
              "HTTP/1.1 400 Points must be a multiple of 10");
    EXPECT_EQ(StatusLine(Get(valid, "2001:db8::1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Get(valid, "2001:db8::1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(StatusLine(Get(valid, "2001:db8::1")), limited);
    // Rows are not limited.
    EXPECT_EQ(StatusLine(Get(RankingRowTarget(0), "192.0.2.1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_storage->Newest(0, 10).size(), 4u);
}

TEST_F(RankingRouterTest, AFailingDatabaseGets503AndRowsStillAnswerFromTheCopy)
{
    ASSERT_EQ(StatusLine(Get(RegistrationTarget(500, "kept", "", 0, "", 50))), "HTTP/1.1 200 OK");
    m_storage->failing = true;
    EXPECT_EQ(Get(RegistrationTarget(900, "lost", "", 0, "", 50)),
              "HTTP/1.1 503 The ranking could not be stored, try again later\r\n" + kPlainHead
                  + "Content-Length: 0\r\n\r\n");
    // The first pages, like the rows, come from the copy (a page past it gets 503: below).
    EXPECT_EQ(StatusLine(Get("/hakodrop_ranking/list_ranking.php?page=1")), "HTTP/1.1 200 OK");
    EXPECT_EQ(Get(RankingRowTarget(0)),
              "HTTP/1.1 200 OK\r\n" + kPlainHead
                  + "X-Content-Type-Options: nosniff\r\nContent-Length: 10\r\n\r\n1\tkept\t500");

    m_storage->failing = false;
    EXPECT_EQ(StatusLine(Get(RegistrationTarget(900, "again", "", 0, "", 50))), "HTTP/1.1 200 OK");
    const std::string row = Get(RankingRowTarget(0));
    EXPECT_EQ(row.substr(row.find("\r\n\r\n") + 4), "1\tagain\t900");
}

TEST_F(RankingRouterTest, HealthzSaysWhetherARegistrationCouldBeStoredNotWhetherReadsWork)
{
    const std::string head =
        "Content-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n";
    EXPECT_EQ(Get("/healthz"), "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 3\r\n\r\nok\n");
    EXPECT_EQ(Wire(http::verb::head, "/healthz"),
              "HTTP/1.1 200 OK\r\n" + head + "Content-Length: 3\r\n\r\n");
    // As on a disk gone read-only: every read works, no write does.
    m_storage->writesFailing = true;
    EXPECT_EQ(StatusLine(Get(RankingRowTarget(0))), "HTTP/1.1 200 OK");
    EXPECT_EQ(m_storage->Version(), 0u);
    EXPECT_EQ(Get("/healthz"),
              "HTTP/1.1 503 Service Unavailable\r\n" + head
                  + "Content-Length: 35\r\n\r\nregistrations cannot be stored now\n");
    m_storage->writesFailing = false;
    EXPECT_EQ(StatusLine(Get("/healthz")), "HTTP/1.1 200 OK");
}

// SQLite's commits are flushed apart from them: a registration hears "OK." only once the flush
// after its commit has ended, the writer commits the next batch meanwhile, and a flush that fails
// refuses what it was to make durable.
TEST_F(RankingRouterTest, ARegistrationHearsOKOnlyOnceItsCommitIsFlushed)
{
    ASSERT_TRUE(m_storage->FlushesApart());
    const auto stored = [this] {
        std::vector<std::string> names;
        for (const StoredEntry &e : m_storage->Newest(0, 10))
            names.push_back(e.registration.name);
        return names;
    };
    m_storage->HoldFlushes(true);
    auto first = Send(RegistrationTarget(900, "first", "", 0, "", 50));
    ASSERT_TRUE(m_storage->WaitForStuckFlushes(1));
    auto second = Send(RegistrationTarget(800, "second", "", 0, "", 50));
    // Committed while the first one's flush waits; readable, as the copy of the top shows it.
    ASSERT_TRUE(WaitFor(kAnswerLimit, [&] { return m_service->RowBody(1) == "2\tsecond\t800"; }));
    EXPECT_EQ(stored(), (std::vector<std::string> {"second", "first"}));
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    m_storage->HoldFlushes(false);
    for (auto *answer : {&first, &second}) {
        ASSERT_EQ(answer->wait_for(kAnswerLimit), std::future_status::ready);
        EXPECT_EQ(answer->get().body, "OK.");
    }

    m_storage->flushesFailing = true;
    const std::string refused = Get(RegistrationTarget(700, "unflushed", "", 0, "", 50));
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 The ranking could not be stored, try again later");
    m_storage->flushesFailing = false;
    EXPECT_EQ(StatusLine(Get(RegistrationTarget(600, "after", "", 0, "", 50))), "HTTP/1.1 200 OK");
}

// A flush that hangs (a frozen disk): the batch being flushed and the one committed after it are
// refused at the limit and stored once the disk is back; nothing behind them is committed
// meanwhile, so it is refused in the queue and never stored.
class HungFlushRouterTest : public RankingRouterTest
{
protected:
    HungFlushRouterTest()
        : RankingRouterTest(0, [] {
            RankingService::Options options;
            options.registrationTimeout = std::chrono::milliseconds(300);
            return options;
        }())
    {
    }
};

TEST_F(HungFlushRouterTest, HoldsBackEverythingButOneBatchBehindIt)
{
    m_storage->HoldFlushes(true);
    auto flushing = Send(RegistrationTarget(900, "flushing", "", 0, "", 50));
    ASSERT_TRUE(m_storage->WaitForStuckFlushes(1));
    auto committed = Send(RegistrationTarget(800, "committed", "", 0, "", 50));
    ASSERT_TRUE(
        WaitFor(kAnswerLimit, [&] { return m_service->RowBody(1) == "2\tcommitted\t800"; }));
    auto queued = Send(RegistrationTarget(700, "queued", "", 0, "", 50));
    const std::string refused = "The ranking could not be stored, try again later";
    for (auto *answer : {&flushing, &committed, &queued}) {
        ASSERT_EQ(answer->wait_for(kAnswerLimit), std::future_status::ready);
        EXPECT_EQ(answer->get().reason, refused);
    }
    m_storage->HoldFlushes(false);
    EXPECT_EQ(StatusLine(Get(RegistrationTarget(10, "after", "", 0, "", 50))), "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (const StoredEntry &e : m_storage->Newest(0, 10))
        names.push_back(e.registration.name);
    EXPECT_EQ(names, (std::vector<std::string> {"after", "committed", "flushing"}));
}

// A write that hangs: true, in the commit itself (a frozen disk's flush); false, before anything
// is written (a lock that never comes, a hung connection).
class HungWriteRouterTest : public RankingRouterTest, public testing::WithParamInterface<bool>
{
protected:
    HungWriteRouterTest()
        : RankingRouterTest(0, [] {
            RankingService::Options options;
            options.registrationTimeout = std::chrono::milliseconds(300);
            options.healthTimeout = std::chrono::milliseconds(300);
            return options;
        }())
    {
        m_storage->holdInCommit = GetParam();
    }
};

TEST_P(HungWriteRouterTest, AnswersComeAtTheLimitAndOnlyACommitUnderWayStoresItsEntryAfterwards)
{
    const bool inCommit = GetParam();
    ASSERT_EQ(StatusLine(Get(RegistrationTarget(100, "before", "", 0, "", 50))), "HTTP/1.1 200 OK");
    m_storage->HoldWrites(true);
    auto writing = Send(RegistrationTarget(900, "writing", "", 0, "", 50));
    ASSERT_TRUE(m_storage->WaitForStuckWrites(1)); // the writer is held, and stays there
    auto queued = Send(RegistrationTarget(800, "queued", "", 0, "", 50));
    auto health = Send("/healthz");
    // Nothing but the time limit can answer these while the writes are held: without it they
    // would wait until the end of the test.
    for (auto *answer : {&writing, &queued, &health})
        ASSERT_EQ(answer->wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const std::string refused = "The ranking could not be stored, try again later";
    EXPECT_EQ(writing.get().reason, refused);
    EXPECT_EQ(queued.get().reason, refused);
    EXPECT_EQ(health.get().status, 503u);
    // Rows and the metrics need no write, and no read either.
    m_storage->Hold(true);
    const std::string row = Get(RankingRowTarget(0));
    EXPECT_EQ(row.substr(row.find("\r\n\r\n") + 4), "1\tbefore\t100");
    auto metrics = Send("/metrics", "127.0.0.1");
    ASSERT_EQ(metrics.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_NE(metrics.get().body.find("\nhakodrop_entries_stored 1\n"), std::string::npos);
    m_storage->Hold(false);

    // The writes go on. A commit that was under way ends and stores its entry, once and in the
    // copy; a refused entry whose commit had not begun is never stored, nor is one refused in
    // the queue. A registration after them shows the writer is through with the held batch.
    m_storage->HoldWrites(false);
    EXPECT_EQ(StatusLine(Get(RegistrationTarget(10, "after", "", 0, "", 50))), "HTTP/1.1 200 OK");
    std::vector<std::string> names;
    for (const StoredEntry &e : m_storage->Newest(0, 10))
        names.push_back(e.registration.name);
    const std::vector<std::string> stored = inCommit
        ? std::vector<std::string> {"after", "writing", "before"}
        : std::vector<std::string> {"after", "before"};
    EXPECT_EQ(names, stored);
    EXPECT_EQ(m_service->RowBody(0), inCommit ? "1\twriting\t900" : "1\tbefore\t100");
    EXPECT_EQ(m_service->RowBody(static_cast<int>(stored.size())), "");
    EXPECT_EQ(StatusLine(Get("/healthz")), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(Where, HungWriteRouterTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &where) {
                             return where.param ? "InTheCommit" : "BeforeAnyWrite";
                         });

} // namespace
