// The figures behind the page's pictures (the histogram of each period, the top score's rises, a
// player's registrations) against what every stored entry says, as entries come from this process,
// from another one and from moderation; the pictures and pages with hostile names; and the pages
// served.
#include "net/http_client.h"

#include "model/ranking_order.h"
#include "service/ranking_figures.h"
#include "service/ranking_service.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"
#include "web/ranking_charts.h"
#include "web/ranking_page.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <thread>

namespace {

constexpr int64_t kDayMs = 86400000;

// The histogram of period and the records, worked out from every stored entry.
struct Expected
{
    std::map<Period, std::vector<int64_t>> byPoints;
    std::vector<int64_t> recordIds;
};

Expected WorkOut(Storage &storage, std::time_t now)
{
    std::vector<StoredEntry> all = storage.Newest(0, 1000000);
    std::erase_if(all, [](const StoredEntry &e) { return e.hidden; });
    Expected expected;
    for (const Period period : {Period::All, Period::Today, Period::Week, Period::Month}) {
        std::vector<int64_t> counts(kPointsSlots, 0);
        const TimeRange range = PeriodRange(period, now);
        for (const StoredEntry &e : all)
            if (period == Period::All
                || (e.registeredAtMs >= range.fromMs && e.registeredAtMs < range.toMs))
                ++counts[e.registration.points / kPointsStep];
        expected.byPoints[period] = counts;
    }
    std::sort(all.begin(), all.end(), [](const StoredEntry &a, const StoredEntry &b) {
        return std::tie(a.registeredAtMs, a.id) < std::tie(b.registeredAtMs, b.id);
    });
    std::optional<uint32_t> top;
    for (const StoredEntry &e : all)
        if (!top || e.registration.points > *top) {
            top = e.registration.points;
            expected.recordIds.push_back(e.id);
        }
    return expected;
}

void ExpectFigures(const RankingFigures &figures, Storage &storage, std::time_t now,
                   const std::string &when)
{
    const Expected expected = WorkOut(storage, now);
    for (const auto &[period, counts] : expected.byPoints) {
        const PointsHistogram h = figures.Histogram(period, now);
        EXPECT_EQ(h.byPoints, counts) << when << ", period " << static_cast<int>(period);
        int64_t inBuckets = 0;
        for (const PointsBucket &b : h.buckets)
            inBuckets += b.count;
        EXPECT_EQ(inBuckets, h.total) << when;
    }
    std::vector<int64_t> ids;
    for (const RecordStep &s : figures.Records())
        ids.push_back(s.id);
    EXPECT_EQ(ids, expected.recordIds) << when;
    EXPECT_EQ(figures.Version(), storage.Version()) << when;
}

class Figures : public testing::TestWithParam<Backend>
{
protected:
    Figures()
        : m_database(GetParam())
        , m_storage(OpenStorage(m_database.Address()))
    {
    }
    // Entries at random points over the last 40 days and the next one (a clock ahead of ours).
    std::vector<NewEntry> RandomEntries(int count)
    {
        std::vector<NewEntry> entries;
        for (int i = 0; i < count; ++i) {
            const auto points = static_cast<uint32_t>(m_random() % kPointsSlots) * kPointsStep;
            const int64_t at = m_nowMs - static_cast<int64_t>(m_random() % (41 * kDayMs)) + kDayMs;
            entries.push_back(NewEntry {{points, 50, 0, "n" + std::to_string(i), "", ""}, at});
        }
        return entries;
    }

    TestDatabase m_database;
    std::unique_ptr<Storage> m_storage;
    std::mt19937 m_random {20261216};
    std::time_t m_now = std::time(nullptr);
    int64_t m_nowMs = static_cast<int64_t>(m_now) * 1000;
};

TEST_P(Figures, FollowTheEntriesFromThisProcessOthersAndModeration)
{
    RankingFigures figures;
    std::vector<int64_t> ids;
    m_storage->InsertBatch(RandomEntries(300), ids);
    figures.Rebuild(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "built");

    // This process's batch is added without a read.
    const auto mine = RandomEntries(40);
    const uint64_t version = m_storage->InsertBatch(mine, ids);
    figures.Add(version, mine, ids);
    ExpectFigures(figures, *m_storage, m_now, "own batch");

    // Another process's entries: read by id.
    auto other = OpenStorage(m_database.Address());
    other->InsertBatch(RandomEntries(25), ids);
    other->InsertBatch(RandomEntries(25), ids);
    // A batch of ours after theirs finds the figures behind and leaves them to the catch-up.
    const auto late = RandomEntries(5);
    figures.Add(m_storage->InsertBatch(late, ids), late, ids);
    figures.CatchUp(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "other process");

    // A hide and a restore explain themselves by no new entry: everything is read again. The
    // record holder going is the case that matters for the records.
    const std::vector<RecordStep> records = figures.Records();
    ASSERT_FALSE(records.empty());
    other->SetHidden(records.back().id, true);
    other->SetHidden(ids.front(), true);
    figures.CatchUp(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "hidden");
    other->SetHidden(records.back().id, false);
    figures.CatchUp(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "restored");
    // One entry hidden and another restored between two looks leave both counts as they were.
    other->SetHidden(records.back().id, true);
    other->SetHidden(ids.front(), false);
    figures.CatchUp(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "one hidden for another");

    // More new entries than a catch-up reads: read again in full.
    std::vector<NewEntry> many = RandomEntries(static_cast<int>(RankingFigures::kMaxCatchUp) + 1);
    other->InsertBatch(many, ids);
    figures.CatchUp(*m_storage, m_now);
    ExpectFigures(figures, *m_storage, m_now, "many");
}

TEST(FiguresStanding, RankAndTopShareOfAPointsValue)
{
    PointsHistogram h;
    h.byPoints.assign(kPointsSlots, 0);
    h.byPoints[100] = 1; // 1000 points
    h.byPoints[50] = 3; // 500
    h.byPoints[0] = 996; // 0
    h.total = 1000;
    struct Case
    {
        uint32_t points;
        int64_t rank;
        double top;
    };
    for (const Case &c : {Case {2340, 1, 0.1}, Case {1000, 1, 0.1}, Case {990, 2, 0.2},
                          Case {500, 2, 0.2}, Case {495, 5, 0.5}, Case {0, 5, 0.5}}) {
        const Standing s = h.StandingOf(c.points);
        EXPECT_EQ(s.rank, c.rank) << c.points;
        EXPECT_DOUBLE_EQ(s.topPercent, c.top) << c.points;
        EXPECT_EQ(s.total, 1000);
    }
    h.total = 0;
    h.byPoints.assign(kPointsSlots, 0);
    EXPECT_EQ(h.StandingOf(100).rank, 1);
    EXPECT_EQ(h.StandingOf(100).topPercent, 0);
    EXPECT_EQ(TopPercentText(0.04), "上位 0.1 %");
    EXPECT_EQ(TopPercentText(3.21), "上位 3.3 %");
    EXPECT_EQ(TopPercentText(12.1), "上位 13 %");
}

TEST_P(Figures, APlayerIsTheExactNameByteForByte)
{
    // ア is 83 41, so "A" lies inside it bytewise; 表 is 95 5C; "a" differs from "A" in case only.
    const std::string a = "\x83\x41", hyo = "\x95\x5C";
    std::vector<NewEntry> entries;
    const auto add = [&](const std::string &name, uint32_t points, int64_t at) {
        entries.push_back(NewEntry {{points, 40 + points / 100, 0, name, "", "c"}, at});
    };
    add("A", 500, 1000);
    add(a, 900, 2000);
    add("a", 700, 3000);
    add("A", 800, 4000);
    add("A", 800, 5000); // the same points later: not the best
    add(hyo, 100, 6000);
    add("\\", 100, 7000);
    add("A", 300, 8000);
    add("B", 1000, 9000);
    std::vector<int64_t> ids;
    m_storage->InsertBatch(entries, ids);
    m_storage->SetHidden(ids[7], true); // A's latest is hidden: no longer its latest

    RankingService service(OpenStorage(m_database.Address()), {});
    const auto player = service.Player("A");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->count, 3);
    ASSERT_EQ(player->registrations.size(), 3u);
    EXPECT_EQ(player->registrations[0].id, ids[0]); // oldest first
    EXPECT_EQ(player->best.id, ids[3]);
    EXPECT_EQ(player->latest.id, ids[4]);
    // B 1000, ア 900, then A's 800s: the page's rank.
    EXPECT_EQ(player->bestRank, 3);
    const RankingSlice slice = m_storage->Ranked(0, 50);
    const auto ranks = RanksOf(slice);
    for (std::size_t i = 0; i < slice.entries.size(); ++i) {
        if (slice.entries[i].id == player->best.id) {
            EXPECT_EQ(ranks[i], player->bestRank);
        }
    }

    EXPECT_EQ(service.Player(a)->count, 1);
    EXPECT_EQ(service.Player("a")->count, 1);
    EXPECT_EQ(service.Player(hyo)->count, 1);
    EXPECT_EQ(service.Player("\\")->registrations.at(0).id, ids[6]);
    EXPECT_FALSE(service.Player("\x83"));
    EXPECT_FALSE(service.Player(""));
}

TEST_P(Figures, APlayerWithMoreRegistrationsThanShownKeepsTheBestAndCount)
{
    std::vector<NewEntry> entries;
    entries.push_back(NewEntry {{2000, 90, 0, "many", "", ""}, 1}); // the oldest is the best
    for (std::size_t i = 0; i < kMaxPlayerRegistrations + 4; ++i)
        entries.push_back(
            NewEntry {{static_cast<uint32_t>(i % 100) * 10, 50, 0, "many", "", ""}, 2 + int(i)});
    std::vector<int64_t> ids;
    m_storage->InsertBatch(entries, ids);
    RankingService service(OpenStorage(m_database.Address()), {});
    const auto player = service.Player("many");
    ASSERT_TRUE(player);
    EXPECT_EQ(player->count, static_cast<int64_t>(entries.size()));
    EXPECT_EQ(player->registrations.size(), kMaxPlayerRegistrations);
    EXPECT_EQ(player->registrations.back().id, ids.back());
    EXPECT_EQ(player->best.id, ids.front());
    EXPECT_EQ(player->bestRank, 1);
}

// Every tag in html is one of the pictures' own, and each opened one is closed: a stored text
// that got through unescaped would add a tag or break the nesting.
void ExpectOnlyOwnTags(const std::string &html)
{
    static const std::set<std::string> kTags = {
        "svg",      "title",  "desc", "line",       "text",    "rect",    "path",  "circle",
        "polyline", "figure", "h2",   "figcaption", "details", "summary", "table", "thead",
        "tbody",    "tr",     "th",   "td",         "span",    "a"};
    std::vector<std::string> open;
    for (std::size_t at = html.find('<'); at != std::string::npos; at = html.find('<', at + 1)) {
        const std::size_t end = html.find_first_of(" >/", at + 2);
        ASSERT_NE(end, std::string::npos);
        const bool closing = html[at + 1] == '/';
        const std::string tag = html.substr(at + 1 + closing, end - at - 1 - closing);
        ASSERT_TRUE(kTags.count(tag)) << tag << " in " << html.substr(at, 80);
        const std::size_t close = html.find('>', at);
        ASSERT_NE(close, std::string::npos);
        if (closing) {
            ASSERT_FALSE(open.empty()) << tag;
            ASSERT_EQ(open.back(), tag);
            open.pop_back();
        } else if (html[close - 1] != '/') {
            open.push_back(tag);
        }
    }
    EXPECT_TRUE(open.empty());
}

TEST(FiguresPictures, HostileNamesStayText)
{
    // A lead byte at the very end, bytes CP932 has no character for, markup and quotes.
    const std::vector<std::string> names = {
        "<svg onload=x>\x81", "a&b\"c'd</text>\xFF\xFE", "\x9F", "]]><!--",
        "\xE0\x5C<",          std::string(50, '\x81')};
    for (const std::string &name : names) {
        PointsHistogram h;
        h.byPoints.assign(kPointsSlots, 0);
        h.byPoints[30] = 2;
        h.total = 2;
        h.buckets = {{0, 90, 0}, {100, 190, 0}, {200, 290, 0}, {300, 390, 2}};
        const std::string hist = HistogramFigure(h, "今週", HistogramMark {300, 1, 50, name});
        ExpectOnlyOwnTags(hist);
        const std::string records =
            RecordsFigure({{1000, 300, 1, name}, {2000, 900, 2, "b"}, {3000, 1200, 3, name}}, 9000);
        ExpectOnlyOwnTags(records);
        PlayerHistory player;
        player.name = name;
        StoredEntry e {7, {300, 60, 0, name, "<age>", "<c>&"}, 5000, false};
        player.registrations = {e, e};
        player.registrations[1].id = 8;
        player.registrations[1].registeredAtMs = 9000;
        player.best = e;
        player.latest = player.registrations[1];
        player.count = 2;
        player.bestRank = 1;
        ExpectOnlyOwnTags(PlayerFigure(player));
        const std::string page = RenderPlayerPage(player, name);
        EXPECT_EQ(page.find("<svg onload"), std::string::npos);
        EXPECT_EQ(page.find("<age>"), std::string::npos);
        EXPECT_EQ(page.find("<c>"), std::string::npos);
    }
    // Undecodable bytes show as U+FFFD rather than vanish.
    EXPECT_NE(HistogramFigure({}, "今日", HistogramMark {0, 1, 100, "x\xFF"}).find("x\xEF\xBF\xBD"),
              std::string::npos);
}

TEST_P(Figures, ServedOnThePagesAndCurrentAsRegistrationsArrive)
{
    const auto server = StartServer(m_database.Address());
    const std::string list = "/hakodrop_ranking/list_ranking.php";
    std::string page = HttpGet(server->Port(), list);
    // Nothing to draw: the page says so once, with no empty chart.
    EXPECT_NE(page.find("登録 0 件"), std::string::npos);
    EXPECT_NE(page.find("まだ登録がありません"), std::string::npos);
    EXPECT_EQ(page.find("<svg"), std::string::npos);

    // This process's registration is in the picture as soon as it is confirmed.
    EXPECT_EQ(HttpGet(server->Port(),
                      "/hakodrop_ranking/post_ranking.php?point=1230&name=%83A%3Cb%3E&age=20&sex=0"
                      "&comment=hi&percent=80"),
              "OK.");
    page = HttpGet(server->Port(), list);
    EXPECT_NE(page.find("全期間の登録 1 件"), std::string::npos);
    EXPECT_NE(page.find("いまの最高点は ア&lt;b&gt; さんの 1,230 ポイント"), std::string::npos);
    // The name leads to its page, escaped for the address and for HTML.
    const std::string link = "list_ranking.php?player=%83A%3Cb%3E&amp;cs=cp932";
    EXPECT_NE(page.find("<a href=\"" + link + "\">ア&lt;b&gt;</a>"), std::string::npos);
    const std::string player =
        HttpGet(server->Port(), "/hakodrop_ranking/list_ranking.php?player=%83A%3Cb%3E&cs=cp932");
    EXPECT_NE(player.find("ア&lt;b&gt; さんの記録"), std::string::npos);
    EXPECT_NE(player.find("ポイントと正解率の推移"), std::string::npos);
    EXPECT_NE(player.find("1 回の登録。ベストは 1,230 ポイント（1 位"), std::string::npos);

    // A name search marks the best it found.
    page = HttpGet(server->Port(), list + "?name=%83A");
    EXPECT_NE(page.find("ア&lt;b&gt; 1位・上位 100 %"), std::string::npos);
    EXPECT_NE(HttpGet(server->Port(), list + "?period=week").find("今週の登録 1 件"),
              std::string::npos);

    // Another process's entry within a poll or so, whenever that comes.
    std::vector<int64_t> ids;
    OpenStorage(m_database.Address())
        ->InsertBatch({NewEntry {{2000, 90, 0, "other", "", ""}, m_nowMs}}, ids);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (HttpGet(server->Port(), list).find("全期間の登録 2 件") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    for (const auto &[target, status] :
         {std::pair {list + "?player=nobody", "404"},
          std::pair {list + "?player=a&period=week", "400"},
          std::pair {list + "?player=a&name=b", "400"},
          std::pair {list + "?player=" + std::string(51, 'n'), "400"}}) {
        try {
            HttpGet(server->Port(), target);
            ADD_FAILURE() << target;
        } catch (const HttpError &e) {
            EXPECT_EQ(std::string(e.what()).rfind(std::string("HTTP/1.1 ") + status + " ", 0), 0u)
                << target << ": " << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, Figures, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, Figures, testing::Values(Backend::PostgreSQL));

} // namespace
