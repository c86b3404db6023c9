// The list page's periods and name search: the query, the bounds of a period in local time, the
// ranking within a period, the overall rank of a match, and the escaping of what a visitor sent.
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include "model/name_search.h"
#include "model/ranking_order.h"
#include "service/ranking_service.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"
#include "web/ranking_page.h"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace {

// The process's time zone for one test, as TZ would set it for the server.
class LocalZone
{
public:
    explicit LocalZone(const char *tz)
    {
        if (const char *old = std::getenv("TZ"))
            m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~LocalZone()
    {
        if (m_old)
            setenv("TZ", m_old->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

private:
    std::optional<std::string> m_old;
};

constexpr const char *kJapan = "JST-9";
constexpr const char *kGermany = "CET-1CEST,M3.5.0,M10.5.0/3";

// Milliseconds of a wall-clock time at a fixed offset east of UTC.
int64_t At(int year, int month, int day, int hour, int minute, int offsetHours)
{
    std::tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return (static_cast<int64_t>(timegm(&t)) - offsetHours * 3600) * 1000;
}

std::time_t Seconds(int64_t ms)
{
    return static_cast<std::time_t>(ms / 1000);
}

TEST(ListPeriod, BoundsInLocalTimeWithMondayFirst)
{
    struct Case
    {
        const char *zone;
        int64_t now;
        Period period;
        int64_t from, to;
    };
    const Case cases[] = {
        // Wednesday 16 December 2026, noon in Japan.
        {kJapan, At(2026, 12, 16, 12, 0, 9), Period::Today, At(2026, 12, 16, 0, 0, 9),
         At(2026, 12, 17, 0, 0, 9)},
        {kJapan, At(2026, 12, 16, 12, 0, 9), Period::Week, At(2026, 12, 14, 0, 0, 9),
         At(2026, 12, 21, 0, 0, 9)},
        {kJapan, At(2026, 12, 16, 12, 0, 9), Period::Month, At(2026, 12, 1, 0, 0, 9),
         At(2027, 1, 1, 0, 0, 9)},
        // The last minute of a Sunday still belongs to the week that began six days before; the
        // first of a Monday begins the next.
        {kJapan, At(2026, 12, 20, 23, 59, 9) + 59999, Period::Week, At(2026, 12, 14, 0, 0, 9),
         At(2026, 12, 21, 0, 0, 9)},
        {kJapan, At(2026, 12, 21, 0, 0, 9), Period::Week, At(2026, 12, 21, 0, 0, 9),
         At(2026, 12, 28, 0, 0, 9)},
        // A week across the turn of the year, and the shortest month of a leap year.
        {kJapan, At(2027, 1, 1, 9, 0, 9), Period::Week, At(2026, 12, 28, 0, 0, 9),
         At(2027, 1, 4, 0, 0, 9)},
        {kJapan, At(2028, 2, 29, 23, 0, 9), Period::Month, At(2028, 2, 1, 0, 0, 9),
         At(2028, 3, 1, 0, 0, 9)},
        // Midnight in the zone, not in UTC: 00:30 in Japan is the day before in UTC.
        {kJapan, At(2026, 12, 16, 0, 30, 9), Period::Today, At(2026, 12, 16, 0, 0, 9),
         At(2026, 12, 17, 0, 0, 9)},
        // The day summer time begins has 23 hours, and the week holding it 167.
        {kGermany, At(2026, 3, 29, 12, 0, 2), Period::Today, At(2026, 3, 29, 0, 0, 1),
         At(2026, 3, 30, 0, 0, 2)},
        {kGermany, At(2026, 3, 29, 12, 0, 2), Period::Week, At(2026, 3, 23, 0, 0, 1),
         At(2026, 3, 30, 0, 0, 2)},
    };
    for (const Case &c : cases) {
        LocalZone zone(c.zone);
        const TimeRange range = PeriodRange(c.period, Seconds(c.now));
        EXPECT_EQ(range.fromMs, c.from) << c.zone << " " << c.now;
        EXPECT_EQ(range.toMs, c.to) << c.zone << " " << c.now;
    }
}

TEST(ListQuery, ParsesAndRefusesTheNewParameters)
{
    struct Case
    {
        std::string query;
        unsigned status; // 0: accepted
        int page;
        Period period;
        std::string name;
    };
    const std::string fifty(kMaxNameBytes, 'a');
    const Case cases[] = {
        {"", 0, 1, Period::All, ""},
        {"page=3&period=week", 0, 3, Period::Week, ""},
        {"period=today", 0, 1, Period::Today, ""},
        {"period=month&page=2", 0, 2, Period::Month, ""},
        {"name=%82%A0b+c", 0, 1, Period::All,
         "\x82\xA0"
         "b+c"},
        {"name=" + fifty, 0, 1, Period::All, fifty},
        {"name=", 0, 1, Period::All, ""},
        {"period=year", 400, 0, Period::All, ""},
        {"period=", 400, 0, Period::All, ""},
        {"name=" + fifty + "a", 400, 0, Period::All, ""},
        {"name=%8", 400, 0, Period::All, ""},
        {"period=week&name=a", 400, 0, Period::All, ""},
        {"page=0&period=week", 400, 0, Period::All, ""},
    };
    for (const Case &c : cases) {
        const auto parsed = ParseListQuery(c.query);
        if (c.status) {
            EXPECT_FALSE(parsed.value) << c.query;
            EXPECT_EQ(parsed.rejection.status, c.status) << c.query;
            continue;
        }
        ASSERT_TRUE(parsed.value) << c.query << ": " << parsed.rejection.reason;
        EXPECT_EQ(parsed.value->page, c.page) << c.query;
        EXPECT_EQ(parsed.value->period, c.period) << c.query;
        EXPECT_EQ(parsed.value->name, c.name) << c.query;
    }
    EXPECT_NE(ParseListQuery("period=year").rejection.reason.find("today, week or month"),
              std::string::npos);
}

TEST(NameHolds, WholeCharactersAndAsciiLettersInEitherCase)
{
    const std::string a = "\x83\x41"; // ア: its second byte is "A"
    const std::string tsu = "\x83\x62"; // ッ: its second byte is "b"
    const std::string table = "\x95\x5C"; // 表: its second byte is "\"
    struct Case
    {
        std::string name, part;
        bool holds;
    };
    const Case cases[] = {
        {a, "A", false},
        {a, "a", false},
        {"x" + a + "y", "A", false},
        {"x" + a + "y", a, true},
        {table, "\\", false},
        {table + "\\", "\\", true},
        {"Abc", "aBC", true},
        {"Abc", "ABC", true},
        {tsu, "b", false},
        {tsu, "B", false},
        {tsu + "b", "B", true}, // at the end of a name
        {"xyz", "YZ", true},
        {"abc" + a, a, true},
        {a, "\x83", false}, // would end inside the character
        {"\x41" + a, a, true}, // after a single byte the next character starts where it seems
        {"\x83" + a, a, false}, // the first lead byte takes the second's, so ア is not there
        {"\xB1x", "\xB1X", true}, // half-width kana is one byte
        {"[", "{", false}, // only letters fold
        {"@", "`", false},
        {"ab", "abc", false},
        {"ab", "", true},
        {"\x83", "\x83", true}, // a lead byte at the very end stands alone
        // The edges of the lead byte ranges (0x81-0x9F, 0xE0-0xFC) take the next byte too.
        {"\x9F\x41", "A", false},
        {"\xE0\x41", "a", false},
        {"\xFC\x41", "A", false},
        {"\xE0\x5C", "\\", false},
        {"x\x9F\x41", "\x9F\x41", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NameHolds(c.name, c.part), c.holds)
            << testing::PrintToString(c.name) << " / " << testing::PrintToString(c.part);
}

class ListViews : public testing::TestWithParam<Backend>
{
protected:
    ListViews()
        : m_database(GetParam())
        , m_storage(OpenStorage(m_database.Address()))
    {
    }
    // Stores the entry and returns its id.
    int64_t Add(uint32_t points, const std::string &name, int64_t registeredAtMs,
                bool hidden = false)
    {
        std::vector<int64_t> ids;
        m_storage->InsertBatch({NewEntry {{points, 50, 0, name, "", ""}, registeredAtMs}}, ids);
        if (hidden)
            m_storage->SetHidden(ids.at(0), true);
        return ids.at(0);
    }
    // "name:rank" of each entry in order.
    static std::string Listed(const std::vector<StoredEntry> &entries,
                              const std::vector<int64_t> &ranks)
    {
        std::string out;
        for (std::size_t i = 0; i < entries.size(); ++i)
            out += (i ? " " : "") + entries[i].registration.name + ":" + std::to_string(ranks[i]);
        return out;
    }
    std::string InPeriod(Period period, int64_t nowMs, int64_t offset = 0)
    {
        const TimeRange range = PeriodRange(period, Seconds(nowMs));
        const RankingSlice slice = m_storage->RankedWithin(range.fromMs, range.toMs, offset, 50);
        return std::to_string(slice.visible) + " | " + Listed(slice.entries, RanksOf(slice));
    }

    TestDatabase m_database;
    std::unique_ptr<Storage> m_storage;
};

TEST_P(ListViews, APeriodRanksItsOwnEntriesWithTheSameTieRule)
{
    LocalZone zone(kJapan);
    const int64_t now = At(2026, 12, 16, 12, 0, 9); // a Wednesday
    const int64_t today = At(2026, 12, 16, 0, 0, 9), monday = At(2026, 12, 14, 0, 0, 9),
                  first = At(2026, 12, 1, 0, 0, 9);
    Add(2000, "november", first - 1);
    Add(1900, "december", first);
    Add(1800, "sunday", monday - 1);
    Add(1700, "monday", monday);
    Add(2300, "hidden", today + 1000, true);
    Add(500, "late", today + 7200000); // same points, later: after "early" whatever the id
    Add(500, "early", today + 3600000);
    Add(500, "same-time-b", today + 9000000);
    Add(500, "same-time-c", today + 9000000); // same points and time: the lower id first
    Add(100, "midnight", today);
    Add(900, "tomorrow", today + 86400000);
    Add(50, "long-ago", 0);

    EXPECT_EQ(InPeriod(Period::Today, now),
              "5 | early:1 late:1 same-time-b:1 same-time-c:1 midnight:5");
    EXPECT_EQ(InPeriod(Period::Week, now),
              "7 | monday:1 tomorrow:2 early:3 late:3 same-time-b:3 same-time-c:3 midnight:7");
    EXPECT_EQ(InPeriod(Period::Month, now),
              "9 | december:1 sunday:2 monday:3 tomorrow:4 early:5 "
              "late:5 same-time-b:5 same-time-c:5 midnight:9");
    // A later page of a period starts its ranks where the earlier one left off.
    EXPECT_EQ(InPeriod(Period::Month, now, 5), "9 | late:5 same-time-b:5 same-time-c:5 midnight:9");
    // A period with few of the entries is read by its dates rather than along the ranking.
    EXPECT_EQ(InPeriod(Period::Today, At(2026, 11, 30, 12, 0, 9)), "1 | november:1");
    EXPECT_EQ(InPeriod(Period::Today, At(2026, 11, 2, 0, 0, 9)), "0 | ");
}

TEST_P(ListViews, ANameSearchShowsEachMatchWithItsOverallRankAPageAtATime)
{
    Add(900, "alice", 1);
    Add(800, "bob", 2);
    Add(800, "alicia", 3);
    Add(700, "Alice", 4); // another case: another name
    Add(2000, "malice", 5, true); // hidden: neither found nor counted above
    Add(600, "\x83\x41\x83\x8A\x83\x58", 6); // アリス
    for (int i = 0; i < 55; ++i)
        Add(static_cast<uint32_t>(100 - i % 3), "p" + std::to_string(i), 10 + i);

    // ASCII letters match either case; hidden "malice" stays out.
    NameMatches m = m_storage->FindByName("ali", 0, 50);
    EXPECT_EQ(m.total, 3);
    EXPECT_EQ(Listed(m.entries, m.ranks), "alice:1 alicia:2 Alice:4");
    m = m_storage->FindByName("\x83\x8A\x83\x58", 0, 50); // リス
    EXPECT_EQ(Listed(m.entries, m.ranks), "\x83\x41\x83\x8A\x83\x58:5");
    m = m_storage->FindByName("ALI", 0, 50);
    EXPECT_EQ(Listed(m.entries, m.ranks), "alice:1 alicia:2 Alice:4");

    m = m_storage->FindByName("p", 0, 50);
    EXPECT_EQ(m.total, 55);
    ASSERT_EQ(m.entries.size(), 50u);
    EXPECT_EQ(m.ranks.front(), 6);
    m = m_storage->FindByName("p", 50, 50);
    ASSERT_EQ(m.entries.size(), 5u);
    // Points 98 come last: 5 above the "p"s, then 19 with 100 and 18 with 99.
    EXPECT_EQ(m.entries.front().registration.points, 98u);
    EXPECT_EQ(m.ranks, std::vector<int64_t>(5, 5 + 19 + 18 + 1));
}

// The server answers a search from its index of names when that is current: the answer must be
// the database's, hidden entries, ties and later pages included.
TEST_P(ListViews, TheIndexOfNamesAnswersAsTheDatabaseDoes)
{
    const std::vector<std::string> pieces = {"a",        "A",        "b",        "B",    "\\",
                                             "\x83\x41", "\x83\x62", "\x95\x5C", "\xB1", "[",
                                             "{",        " ",        "%",        "_"};
    std::mt19937 random(7);
    const auto pick = [&](int n) {
        return static_cast<int>(random() % n);
    };
    std::vector<NewEntry> entries;
    for (int i = 0; i < 3000; ++i) {
        std::string name;
        for (int n = pick(7); n > 0; --n)
            name += pieces[pick(static_cast<int>(pieces.size()))];
        entries.push_back(
            NewEntry {{static_cast<uint32_t>(pick(40)), 50, 0, name, "", ""}, pick(20)});
    }
    std::vector<int64_t> ids;
    m_storage->InsertBatch(entries, ids);
    for (int i = 0; i < 3000; i += 13)
        m_storage->SetHidden(ids[i], true);

    std::vector<std::string> parts = pieces;
    for (int i = 0; i < 20; ++i)
        parts.push_back(pieces[pick(static_cast<int>(pieces.size()))]
                        + pieces[pick(static_cast<int>(pieces.size()))]);
    const auto indexed = [&](std::size_t slice) {
        RankingService::Options options;
        options.pollInterval = std::chrono::milliseconds(10);
        options.indexSlice = slice;
        auto service = std::make_unique<RankingService>(OpenStorage(m_database.Address()), options);
        for (int i = 0; i < 1000 && !service->CurrentNameIndex(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return service;
    };
    // The index is read a slice of the ranking at a time, the names of each in a block of their
    // own: slices that divide the 2,769 visible entries (the last read finds none), slices that
    // do not, and one slice for all.
    for (const std::size_t slice : {71, 97, 4096}) {
        const auto service = indexed(slice);
        ASSERT_TRUE(service->CurrentNameIndex()) << slice;
        for (const std::string &part : parts) {
            for (const int64_t offset : {0, 50, 400}) {
                const NameMatches want = m_storage->FindByName(part, offset, 50);
                const NameMatches got = service->FindByName(part, offset, 50);
                const std::string what = testing::PrintToString(part) + " from "
                    + std::to_string(offset) + ", slices of " + std::to_string(slice);
                EXPECT_EQ(got.total, want.total) << what;
                ASSERT_EQ(got.entries.size(), want.entries.size()) << what;
                for (std::size_t i = 0; i < got.entries.size(); ++i) {
                    EXPECT_EQ(got.entries[i].id, want.entries[i].id) << what;
                    EXPECT_EQ(got.entries[i].registration.name, want.entries[i].registration.name);
                    EXPECT_FALSE(got.entries[i].hidden) << what;
                }
                EXPECT_EQ(got.ranks, want.ranks) << what;
            }
        }
    }
    // A change makes the index stale until rebuilt, and the answers stay the database's.
    const auto service = indexed(97);
    ASSERT_TRUE(service->CurrentNameIndex());
    m_storage->SetHidden(ids[1], true);
    const NameMatches want = m_storage->FindByName("a", 0, 50);
    EXPECT_EQ(service->FindByName("a", 0, 50).total, want.total);
    for (int i = 0; i < 1000 && !service->CurrentNameIndex(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(service->CurrentNameIndex());
    EXPECT_EQ(service->FindByName("a", 0, 50).total, want.total);
}

TEST_P(ListViews, ThePageEscapesWhatWasSearchedAndCarriesItAlong)
{
    const std::string name = "<b>&\"'x";
    Add(300, name, 1);
    for (int i = 0; i < 60; ++i)
        Add(200, "x /\x82\xA0" + std::to_string(i), 2 + i);
    const auto search = [&](const ListQuery &q) {
        return RenderNameSearch(m_storage->FindByName(q.name, (q.page - 1) * kPageSize, kPageSize),
                                q);
    };
    ListQuery query;
    query.name = "<b>&\"'";
    std::string html = search(query);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;b&gt;&amp;&quot;&#39;x"), std::string::npos) << html;
    EXPECT_NE(html.find("お名前に「&lt;b&gt;&amp;&quot;&#39;」を含む登録 1 件"), std::string::npos);

    query.name = "x";
    html = search(query);
    EXPECT_NE(html.find("登録 61 件 ・ 1 / 2 ページ"), std::string::npos);
    EXPECT_NE(html.find("href=\"list_ranking.php?page=2&amp;name=x\""), std::string::npos);
    query.name = " /\x82\xA0";
    html = search(query);
    EXPECT_NE(html.find("登録 60 件"), std::string::npos);
    EXPECT_NE(html.find("href=\"list_ranking.php?page=2&amp;name=%20%2F%82%A0&amp;cs=cp932\""),
              std::string::npos);
    query.name = "none";
    EXPECT_NE(search(query).find("当てはまる登録はありません"), std::string::npos);

    LocalZone zone(kJapan);
    ListQuery week;
    week.period = Period::Week;
    week.page = 3;
    const TimeRange range = PeriodRange(week.period, Seconds(At(1970, 1, 1, 12, 0, 9)));
    html = RenderPeriodView(
        m_storage->RankedWithin(range.fromMs, range.toMs, 2 * kPageSize, kPageSize), week);
    EXPECT_NE(html.find("今週の登録 61 件"), std::string::npos);
    EXPECT_NE(html.find("href=\"list_ranking.php?page=1&amp;period=week\""), std::string::npos);
}

TEST_P(ListViews, ServedWithTheirRefusals)
{
    const auto server = StartServer(m_database.Address());
    Add(300, "a<i>", 1);
    const std::string list = "/hakodrop_ranking/list_ranking.php";
    EXPECT_NE(HttpGet(server->Port(), list + "?name=a%3Ci").find("a&lt;i&gt;"), std::string::npos);
    EXPECT_NE(HttpGet(server->Port(), list + "?period=today").find("今日の登録 0 件"),
              std::string::npos);
    for (const std::string &bad : {std::string("?period=year"), "?name=" + std::string(51, 'n')}) {
        try {
            HttpGet(server->Port(), list + bad);
            ADD_FAILURE() << bad;
        } catch (const HttpError &e) {
            EXPECT_EQ(std::string(e.what()).rfind("HTTP/1.1 400 ", 0), 0u) << e.what();
        }
    }
}

// A period that holds most of the ranking is counted by what lies outside it, and one that does
// not by walking it; both must give the count a plain walk gives.
class ListPeriodCount : public testing::TestWithParam<Backend>
{
};

TEST_P(ListPeriodCount, LargeAndMiddlingPeriodsOfALargeRanking)
{
    TestDatabase database(GetParam());
    auto storage = OpenStorage(database.Address());
    constexpr int kCount = 45000;
    std::vector<NewEntry> entries;
    for (int i = 0; i < kCount; ++i)
        entries.push_back(NewEntry {{static_cast<uint32_t>(i * 37 % 2341), 50, 0, "e", "", ""}, i});
    std::vector<int64_t> ids;
    storage->InsertBatch(entries, ids);
    for (const int i : {5, 600, 20999})
        storage->SetHidden(ids.at(i), true);
    struct Case
    {
        int64_t from, to; // entry i is registered at i ms
        int64_t visible;
    };
    for (const Case &c : {Case {0, 21000, 20997}, Case {5, 44995, 44987}, Case {0, 100, 99}}) {
        const int64_t offset = 150;
        const RankingSlice slice = storage->RankedWithin(c.from, c.to, offset, 50);
        EXPECT_EQ(slice.visible, c.visible) << c.from << "-" << c.to;
        ASSERT_FALSE(slice.entries.empty() && offset < c.visible);
        if (slice.entries.empty())
            continue;
        int64_t above = 0;
        for (int i = static_cast<int>(c.from); i < c.to; ++i)
            above += i != 5 && i != 600 && i != 20999
                && entries[i].registration.points > slice.entries.front().registration.points;
        EXPECT_EQ(slice.aboveFirst, above) << c.from << "-" << c.to;
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, ListViews, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ListViews, testing::Values(Backend::PostgreSQL));
INSTANTIATE_TEST_SUITE_P(SQLite, ListPeriodCount, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ListPeriodCount, testing::Values(Backend::PostgreSQL));

} // namespace
