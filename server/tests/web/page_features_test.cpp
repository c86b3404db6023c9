// What people and browsers meet on the page: names as browsers send them and as the page's own
// links carry them, the navigation, error pages, pages past the end, compression and its tags,
// control bytes made visible, and the pictures' axes.
#include "http/ranking_router.h"
#include "model/ranking_order.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"
#include "web/gzip.h"
#include "web/html_escape.h"
#include "web/query_text.h"
#include "web/ranking_charts.h"
#include "web/ranking_page.h"

#include <future>
#include <gtest/gtest.h>
#include <regex>
#include <zlib.h>

namespace {

namespace http = boost::beast::http;

// Unpacks a complete gzip stream in one call, as the counterpart to Gzip and to compressed
// answers. The output buffer is fixed at 1 MiB, so a longer text ends in a failed Z_STREAM_END
// check and not in a silent cut.
std::string Gunzip(const std::string &data)
{
    z_stream stream {};
    // 15 is the largest window and adding 16 makes zlib expect a gzip header and trailer, so a
    // bare deflate or zlib stream would be refused here.
    EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
    std::string out(1 << 20, '\0');
    // zlib declares its input pointer without const although inflate only reads from it, hence the
    // const_cast.
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
    // Cuts the buffer to the bytes inflate wrote; with its zero padding left on, no comparison
    // with the original text would hold.
    out.resize(stream.total_out);
    inflateEnd(&stream);
    return out;
}

// The expected names are CP932 bytes whatever the query was sent in, because ParseListQuery
// converts to the stored form. That is what lets a link, a typed address and the form find the
// same player.
TEST(PageQuery, NamesAsBrowsersAndThePageSendThem)
{
    const std::string sato = "\x8D\xB2\x93\xA1"; // 佐藤 in CP932
    struct Case
    {
        const char *query;
        std::optional<std::string> name; // nullopt: refused
        // False where the name had a character that CP932 lacks. The name then holds "?" in its
        // place, and this flag is what tells it from a "?" that was really typed.
        bool storable = true;
    };
    const Case cases[] = {
        // Typed into the address bar: UTF-8, no marker.
        {"name=%E4%BD%90%E8%97%A4", sato},
        // An old link (the game's, the page's before the marker): CP932 that is no UTF-8.
        {"name=%8D%B2%93%A1", sato},
        // The page's own links say CP932, even for bytes that read as UTF-8 as well (ﾐｱ is
        // D0 B1, which is UTF-8 for the Cyrillic б) and for bytes that decode as nothing.
        {"name=%D0%B1&cs=cp932", std::string("\xD0\xB1")},
        {"name=%D0%B1", std::string("\x84\x71")}, // unmarked: read as UTF-8 б
        {"cs=cp932&name=%81", std::string("\x81")},
        // The form: UTF-8, a space as "+".
        {"cs=utf-8&name=%E4%BD%90%E8%97%A4+a%2Bb", sato + " a+b"},
        {"cs=UTF-8&name=", std::string()},
        {"cs=utf-8&name=%FF", std::nullopt},
        {"cs=latin1&name=a", std::nullopt},
        // A character CP932 has not: searched for, found nowhere.
        {"cs=utf-8&name=%F0%9F%98%80", std::string("?"), false},
        // The limit is on the CP932 bytes: 25 kanji are 75 bytes of UTF-8 and 50 of CP932.
        {"name="
         "%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4"
         "%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4"
         "%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90",
         [&] {
             // Builds the longest name accepted: twelve times four bytes and one more kanji of two
             // make 50. The case after it sends 26 kanji, which are 52 bytes, and is refused.
             std::string name;
             for (int i = 0; i < 12; ++i)
                 name += sato;
             return name + "\x8D\xB2";
         }()},
        {"name=%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4"
         "%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4"
         "%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%A4%E4%BD%90%E8%97%"
         "A4",
         std::nullopt},
    };
    for (const Case &c : cases) {
        const auto parsed = ParseListQuery(c.query);
        // Asserted, not just expected, because the checks below dereference the value.
        ASSERT_EQ(parsed.value.has_value(), c.name.has_value()) << c.query;
        if (!c.name)
            continue;
        EXPECT_EQ(parsed.value->name, *c.name) << c.query;
        EXPECT_EQ(parsed.value->storable, c.storable) << c.query;
    }
    // The player field is decoded by the same rules as name: the unmarked UTF-8 E3 81 AF, E3 81 93
    // becomes 82 CD, 82 B1.
    const auto player = ParseListQuery("player=%E3%81%AF%E3%81%93");
    ASSERT_TRUE(player.value);
    EXPECT_EQ(player.value->player, std::string("\x82\xCD\x82\xB1")); // はこ
}

TEST(PageText, ControlBytesShowAsPicturesAndEscapesStay)
{
    // The length 7 is given because the text holds a NUL, at which a plain C string would end. The
    // tab turns into a picture like the other controls, and "<" is still escaped as HTML.
    EXPECT_EQ(EscapeHtml(std::string("a\0b\x1B\x7F\t<", 7)), "a␀b␛␡␉&lt;");
    // C2 85 is U+0085, one of the C1 controls (U+0080 to U+009F), and becomes U+FFFD. C2 A0 is the
    // no-break space just past that range and must come through unchanged.
    EXPECT_EQ(EscapeHtml("x\xC2\x85y\xC2\xA0"), "x\xEF\xBF\xBDy\xC2\xA0"); // C1 alone goes
}

TEST(PageCompression, AcceptEncodingAndTags)
{
    struct Case
    {
        const char *header;
        bool gzip;
    };
    // A weight of zero is a refusal, not a low preference. The "*" stands for codings the header
    // does not name, so in "gzip;q=0, *" the entry for gzip itself wins. Names are matched without
    // regard to case, and x-gzip counts as gzip.
    for (const Case &c : {Case {"gzip", true}, Case {"gzip, deflate, br", true},
                          Case {"br;q=1.0, GZIP;q=0.5", true}, Case {"gzip;q=0", false},
                          Case {"*", true}, Case {"*;q=0", false}, Case {"gzip;q=0, *", false},
                          Case {"identity", false}, Case {"", false}, Case {"x-gzip", true}})
        EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
    const std::string text(5000, 'x');
    EXPECT_EQ(Gunzip(Gzip(text)), text);
    // The suffix goes inside the closing quote, so the result is still one quoted entity tag.
    EXPECT_EQ(GzipTag("\"1a-2b\""), "\"1a-2b-gz\"");
}

// Draws a history that crosses New Year, where a time axis has to change year between its ticks,
// and reads the labels back out of the SVG text.
TEST(PageCharts, TimeAxesNeverRepeatALabelAndNameTheYears)
{
    // POSIX zone strings count hours west of Greenwich, so "JST-9" is nine hours ahead of UTC. The
    // zone is set by hand so that the expected dates do not depend on the machine, and tzset makes
    // the C library take it up.
    setenv("TZ", "JST-9", 1);
    tzset();
    const int64_t day = 86400000;
    const int64_t newYear = 1798729200000; // 2027-01-01 00:00 in Japan
    PlayerHistory player;
    player.name = "p";
    // One registration every 96 minutes (a day divided by 15), so 300 of them cover 20 days, ten
    // on either side of New Year. The points climb from 0 to 490 and start again after 50 entries.
    for (int i = 0; i < 300; ++i) {
        StoredEntry e {i + 1,
                       {static_cast<uint32_t>(i % 50 * 10), 50, 0, "p", "", ""},
                       newYear - 10 * day + i * day / 15,
                       false};
        player.registrations.push_back(e);
    }
    // The summary fields are filled by hand and must agree with the list. Entry 49 is the first to
    // reach the top value of 490, and later entries with the same points do not displace it.
    player.count = 300;
    player.best = player.registrations[49];
    player.latest = player.registrations.back();
    const std::string svg = PlayerFigure(player);
    std::vector<std::string> labels;
    // Picks out the time axis by its baseline, y="208". If the layout moved that row, no label
    // would match and the size check below would fail, so the test cannot pass on an empty list.
    const std::regex tick("<text x=\"[0-9.]+\" y=\"208\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator();
         ++it)
        labels.push_back((*it)[1]);
    ASSERT_GE(labels.size(), 3u) << svg;
    // Compares neighbouring ticks, where a step finer than the label's precision would show as the
    // same text twice.
    EXPECT_EQ(std::adjacent_find(labels.begin(), labels.end()), labels.end()) << svg;
    EXPECT_NE(svg.find(">2026</text>"), std::string::npos);
    EXPECT_NE(svg.find(">2027</text>"), std::string::npos);
    // 300 registrations drawn as at most 120 points, and a legend for both lines.
    const std::size_t comma = std::count(svg.begin(), svg.end(), ',');
    // With one comma to each x,y pair, two lines of 120 points make 240, below the limit of 280.
    // Drawing the 300 registrations unthinned would make 600.
    EXPECT_LT(comma, 2u * 130 + 20);
    EXPECT_NE(svg.find(">正解率</text>"), std::string::npos);
    EXPECT_NE(svg.find(">ポイント</text>"), std::string::npos);

    // The records run to today, not to the last record.
    const std::string records = RecordsFigure({{newYear - 30 * day, 500, 1, "a"}}, newYear);
    // Thirty days before 1 January is 2 December, where the axis starts. The label 01/01 can come
    // only from the second argument, since the sole record is the older one.
    EXPECT_NE(records.find(">12/02</text>"), std::string::npos) << records;
    EXPECT_NE(records.find(">01/01</text>"), std::string::npos) << records;
    // The zone belongs to the whole process, so tests that run later would otherwise work in
    // Japanese time.
    unsetenv("TZ");
    tzset();
}

// The router over a seeded ranking, with the request headers a browser sends.
class PageServed : public testing::Test
{
protected:
    // Seeds 64 entries before the service takes over the storage. At 50 rows a page that is one
    // full page and a second with 14, which the paging tests rely on.
    PageServed()
    {
        auto storage = OpenStorage((m_dir.Path() / "r.sqlite3").string());
        std::vector<NewEntry> entries;
        // A fixed moment in November 2023, so the today, week and month views are empty. It goes
        // up by 1 ms an entry, which lists the sixty ties of 100 points in the order they were
        // added.
        int64_t at = 1'700'000'000'000;
        const auto add = [&](uint32_t points, std::string name, std::string comment = "hi") {
            entries.push_back({{points, 70, 0, std::move(name), "20", std::move(comment)}, at++});
        };
        add(2000, "\x96\xBC\x91O"); // 名前
        add(1900, "\xD0\xB1"); // ﾐｱ, which reads as UTF-8 too
        add(1800, "\x81"); // a lone lead byte: no character at all
        // Both lengths are explicit: the name holds a NUL in the middle and would otherwise be
        // stored as "nul".
        add(1700, std::string("nul\0esc\x1B", 8), std::string("c\x7F", 2));
        for (int i = 0; i < 60; ++i)
            add(100, "n" + std::to_string(i));
        std::vector<int64_t> ids;
        storage->InsertBatch(entries, ids);
        // The service takes ownership of the storage, while the router keeps to references; hence
        // service first, router second.
        m_service =
            std::make_unique<RankingService>(std::move(storage), RankingService::Options {});
        m_router = std::make_unique<RankingRouter>(*m_service, RouterOptions {}, m_metrics);
    }
    // Route can answer through its callback after it has returned, so the router is joined before
    // the members it works with are destroyed.
    ~PageServed() override { m_router->Join(); }

    // Sends a request straight into the router, with no socket, and waits for the answer whichever
    // way it comes.
    Answer Get(const std::string &target,
               const std::vector<std::pair<http::field, std::string>> &headers = {})
    {
        RankingRouter::Request request(http::verb::get, {target.data(), target.size()}, 11);
        for (const auto &[field, value] : headers)
            request.set(field, value);
        // The callback holds this promise by reference, so on the path where the answer comes
        // later Get must not return before future.get() has it.
        std::promise<Answer> later;
        auto future = later.get_future();
        auto now = m_router->Route(request, "192.0.2.1",
                                   [&later](Answer answer) { later.set_value(std::move(answer)); });
        return now ? std::move(*now) : future.get();
    }

    // Members are destroyed in reverse order: the router goes before the service and metrics it
    // refers to, and the directory with the database file goes last.
    TempDir m_dir;
    Metrics m_metrics;
    std::unique_ptr<RankingService> m_service;
    std::unique_ptr<RankingRouter> m_router;
};

TEST_F(PageServed, EveryNameLinkOfThePageLeadsToItsPlayer)
{
    const Answer page = Get("/hakodrop_ranking/list_ranking.php");
    ASSERT_EQ(page.status, 200u);
    const std::regex link("<a href=\"list_ranking.php\\?(player=[^\"]*)\">");
    int followed = 0;
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), link);
         it != std::sregex_iterator(); ++it) {
        std::string query = (*it)[1];
        // The captured href is still HTML text, so "&amp;" is turned back into "&" as a browser
        // does before following it. Left as it is, the second field would arrive under a name
        // starting with "amp;".
        for (std::size_t at; (at = query.find("&amp;")) != std::string::npos;)
            query.replace(at, 5, "&");
        const Answer player = Get("/hakodrop_ranking/list_ranking.php?" + query);
        EXPECT_EQ(player.status, 200u) << query;
        EXPECT_NE(player.body.find("さんの記録"), std::string::npos);
        ++followed;
    }
    // A full first page: the four special names and n0 to n45. The exact count also catches a
    // regex that matches nothing, with which the loop would check nothing.
    EXPECT_EQ(followed, 50);
    // Typed by a person: the UTF-8 of 名前 and of the lone byte's U+FFFD.
    EXPECT_EQ(Get("/hakodrop_ranking/list_ranking.php?player=%E5%90%8D%E5%89%8D").status, 200u);
    EXPECT_EQ(Get("/hakodrop_ranking/list_ranking.php?name=%E5%90%8D").status, 200u);
    // The same search with the marker the form sends; of the seeded names only 名前 contains the
    // character, hence the count of 1.
    EXPECT_NE(Get("/hakodrop_ranking/list_ranking.php?cs=utf-8&name=%E5%90%8D")
                  .body.find("お名前に「名」を含む登録 1 件"),
              std::string::npos);
    // Control bytes are shown, never written raw.
    EXPECT_NE(page.body.find("nul␀esc␛"), std::string::npos);
    EXPECT_EQ(page.body.find('\0'), std::string::npos);
    EXPECT_EQ(page.body.find('\x1B'), std::string::npos);
}

// The tabs are marked for a plain view by period. A search or a player's page belongs to no tab,
// so none may claim to be the current one.
TEST_F(PageServed, NavigationMarksTheCurrentViewOnEveryPage)
{
    struct Case
    {
        const char *query;
        const char *current; // the tab's link, or nullptr for none
    };
    for (const Case &c :
         {Case {"", "list_ranking.php"}, Case {"?period=week", "list_ranking.php?period=week"},
          Case {"?period=today&page=1", "list_ranking.php?period=today"},
          Case {"?name=n1", nullptr}, Case {"?player=n1", nullptr}}) {
        const Answer page = Get(std::string("/hakodrop_ranking/list_ranking.php") + c.query);
        ASSERT_EQ(page.status, 200u) << c.query;
        EXPECT_NE(page.body.find("<form class=\"search\" role=\"search\""), std::string::npos);
        EXPECT_NE(page.body.find("<link rel=\"icon\""), std::string::npos);
        EXPECT_NE(page.body.find("<meta name=\"description\""), std::string::npos);
        // Starts looking at the navigation, so a mark earlier in the page is not taken for a
        // tab's.
        const std::size_t marked =
            page.body.find(" aria-current=\"page\">", page.body.find("<nav class=\"views\""));
        const std::size_t formAt = page.body.find("<form");
        if (c.current)
            EXPECT_NE(page.body.find(std::string("<a href=\"") + c.current + "\" aria-current"),
                      std::string::npos)
                << c.query;
        else
            EXPECT_TRUE(marked == std::string::npos || marked > formAt) << c.query;
    }
    // Both pagers, each with a name of its own.
    const Answer first = Get("/hakodrop_ranking/list_ranking.php");
    EXPECT_NE(first.body.find("aria-label=\"ページ送り（上）\""), std::string::npos);
    EXPECT_NE(first.body.find("aria-label=\"ページ送り（下）\""), std::string::npos);
}

// Separates two kinds of failure: 400 for a query that is malformed or contradicts itself, and 404
// for a well-formed one that asks for something which is not there.
TEST_F(PageServed, RefusalsAndPagesPastTheEndArePagesThatLeadBack)
{
    struct Case
    {
        const char *target;
        unsigned status;
    };
    // The 64 entries make two pages, so page 3 is past the end. "n1" matches n1 and n10 to n19,
    // eleven names on one page, and nothing is dated today, so a page 2 is missing in both views.
    for (const Case &c :
         {Case {"list_ranking.php?period=year", 400}, Case {"list_ranking.php?page=0", 400},
          Case {"list_ranking.php?period=week&name=x", 400}, Case {"list_ranking.php?page=3", 404},
          Case {"list_ranking.php?name=n1&page=2", 404},
          Case {"list_ranking.php?period=today&page=2", 404}, Case {"nothing_here.php", 404}}) {
        const Answer answer = Get(std::string("/hakodrop_ranking/") + c.target);
        EXPECT_EQ(answer.status, c.status) << c.target;
        EXPECT_EQ(std::string(answer.contentType), "text/html; charset=utf-8") << c.target;
        EXPECT_NE(answer.body.find("<a href=\"list_ranking.php"), std::string::npos) << c.target;
    }
    EXPECT_EQ(Get("/hakodrop_ranking/list_ranking.php?page=2").status, 200u);
    const Answer api = Get("/hakodrop_ranking/api/v1/ranking?limit=0");
    EXPECT_EQ(api.status, 400u);
    // Under the API directory a refusal is JSON, not a page. Finding the text with rfind at
    // position 0 is a test for how the body begins.
    EXPECT_EQ(api.body.rfind("{\"error\":", 0), 0u);
    const Answer icon = Get("/hakodrop_ranking/favicon.svg");
    EXPECT_EQ(icon.status, 200u);
    EXPECT_EQ(std::string(icon.contentType), "image/svg+xml");
    EXPECT_NE(icon.body.find("<svg"), std::string::npos);
    EXPECT_EQ(Get("/favicon.ico").status, 301u);
}

// Asks for the same target with and without gzip. The two answers must unpack to the same bytes
// yet have different tags, because a tag names one exact representation.
TEST_F(PageServed, CompressedWhenAskedWithATagOfItsOwn)
{
    for (const std::string target :
         {"/hakodrop_ranking/list_ranking.php", "/hakodrop_ranking/list_ranking.php?period=week",
          "/hakodrop_ranking/api/v1/ranking?limit=100",
          "/hakodrop_ranking/api/v1/ranking?offset=5"}) {
        const Answer plain = Get(target);
        const Answer packed = Get(target, {{http::field::accept_encoding, "gzip, deflate, br"}});
        ASSERT_EQ(plain.status, 200u);
        ASSERT_EQ(packed.status, 200u);
        EXPECT_FALSE(plain.gzip);
        EXPECT_TRUE(packed.gzip) << target;
        // The plain answer has to vary as well: a shared cache that stored it without that note
        // could hand it to clients of the other coding, and the reverse.
        EXPECT_TRUE(plain.varyEncoding && packed.varyEncoding);
        EXPECT_EQ(Gunzip(packed.body), plain.body) << target;
        EXPECT_LT(packed.body.size(), plain.body.size() / 2) << target;
        EXPECT_NE(plain.etag, packed.etag);
        // Each tag is answered 304 for its own coding only.
        EXPECT_EQ(
            Get(target,
                {{http::field::accept_encoding, "gzip"}, {http::field::if_none_match, packed.etag}})
                .status,
            304u);
        EXPECT_EQ(Get(target, {{http::field::if_none_match, plain.etag}}).status, 304u);
        // A client that asks for the plain text but holds the packed tag must get the body in
        // full; a 304 would tell it to reuse bytes in the wrong coding.
        EXPECT_EQ(Get(target, {{http::field::if_none_match, packed.etag}}).status, 200u);
        std::string wire;
        packed.AppendWire(wire);
        EXPECT_NE(wire.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos);
        EXPECT_NE(wire.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
        EXPECT_NE(wire.find("\r\nAccess-Control-Expose-Headers: ETag\r\n"), std::string::npos);
        // The length on the wire is that of the packed bytes. The plain length would leave the
        // client waiting for data that does not come.
        EXPECT_NE(wire.find("\r\nContent-Length: " + std::to_string(packed.body.size()) + "\r\n"),
                  std::string::npos);
    }
}

} // namespace
