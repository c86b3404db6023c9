// The JSON API and the caching of the API and the page: the encoder against a strict parser,
// the fields of each endpoint, and the answers to conditional requests over real connections.
#include "net/cp932_text.h"
#include "net/ranking_protocol.h"

#include "base/asio.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"
#include "web/http_cache.h"
#include "web/json_writer.h"
#include "web/ranking_api.h"
#include "web/ranking_views.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

namespace {

using nlohmann::json;

// U+FFFD in UTF-8, the mark these tests expect wherever input bytes form no character.
const std::string kReplacement = "\xEF\xBF\xBD";

// A strict parse (RFC 8259, ill-formed UTF-8 refused); throws on anything else.
json Parse(const std::string &text)
{
    return json::parse(text);
}

// The one string value text holds, as a strict parser reads it.
std::string Decoded(const std::string &text)
{
    return Parse("[" + text + "]").at(0).get<std::string>();
}

// Writes one string through either entrance of the writer: Cp932String converts stored bytes,
// while String takes text that should already be UTF-8.
std::string AsJson(std::string_view bytes, bool cp932)
{
    JsonWriter writer;
    if (cp932)
        writer.Cp932String(bytes);
    else
        writer.String(bytes);
    return writer.Take();
}

// Compares what a parser reads back and not the raw JSON, so the writer is free to choose between
// the escape forms that JSON allows.
TEST(JsonWriter, StoredCp932TextComesOutAsUtf8WithEveryBadByteMarked)
{
    struct Case
    {
        std::string cp932;
        std::string utf8;
    };
    // Control characters, NUL among them, each escaped and read back as itself.
    static constexpr char kControls[] = "nul\0tab\tnl\ncr\r\x01\x1F\x7F";
    // The second byte of 表 is 5C, so an escaper that looked at bytes before decoding would double
    // it and tear the character apart. In 81 20 just the lead byte is replaced and the space is
    // kept. The "sizeof - 1" keeps the inner NUL of the control characters and drops the literal's
    // terminator.
    const Case cases[] = {
        {"\x83\x41", "ア"},
        {"\x95\x5C", "表"}, // its second byte is a backslash in ASCII
        {"\x87\x40", "①"},
        {"\x83", kReplacement}, // a lead byte at the very end
        {"a\x83", "a" + kReplacement},
        {"\x81\x20z", kReplacement + " z"}, // a lead byte before a byte that cannot follow it
        {"\x80\xA0", kReplacement + kReplacement},
        {"\xFD\xFE\xFF", kReplacement + kReplacement + kReplacement},
        {"\"quoted\" \\ back", "\"quoted\" \\ back"},
        {"<script>&amp;'", "<script>&amp;'"},
        {std::string(kControls, sizeof kControls - 1),
         std::string(kControls, sizeof kControls - 1)},
        {"", ""},
    };
    for (const Case &c : cases) {
        const std::string text = AsJson(c.cp932, true);
        EXPECT_EQ(Decoded(text), c.utf8) << testing::PrintToString(c.cp932) << " -> " << text;
    }
}

TEST(JsonWriter, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart)
{
    struct Case
    {
        std::string in;
        int replaced; // U+FFFD in the output
        std::string kept; // what is left besides them
    };
    // How many marks appear depends on how far a sequence was valid. F0 9F 8E is the proper start
    // of a character and is replaced as one; in E0 80 80 the 80 cannot follow E0, so the three
    // bytes are replaced one by one.
    const Case cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x8E\xAE", 0, "caf\xC3\xA9 \xF0\x9F\x8E\xAE"},
        {"\xC0\xAF", 2, ""}, // an overlong "/": C0 can start nothing
        {"\xE0\x80\x80", 3, ""}, // overlong: E0 needs A0..BF next
        {"\xED\xA0\x80", 3, ""}, // a surrogate
        {"\xF4\x90\x80\x80", 4, ""}, // past U+10FFFF
        {"\xF0\x9F\x8E", 1, ""}, // a four-byte character cut short
        {"\xE3\x81x", 1, "x"}, // cut short before an ASCII letter, which survives
        {"\x80\xBF", 2, ""}, // continuation bytes alone
        {"a\xFF", 1, "a"},
    };
    for (const Case &c : cases) {
        std::string out = Decoded(AsJson(c.in, false));
        int replaced = 0;
        // Takes the replacement characters out while counting them, so that the number of marks
        // and the text that survives are checked separately.
        for (std::size_t at; (at = out.find(kReplacement)) != std::string::npos; ++replaced)
            out.erase(at, kReplacement.size());
        EXPECT_EQ(replaced, c.replaced) << testing::PrintToString(c.in);
        EXPECT_EQ(out, c.kept) << testing::PrintToString(c.in);
        // Only well-formed text reads back as code points.
        EXPECT_EQ(DecodeUtf8(c.in).has_value(), c.replaced == 0) << testing::PrintToString(c.in);
    }
    // Characters of one, two and four bytes come back as one code point apiece.
    EXPECT_EQ(DecodeUtf8("a\xC3\xA9\xF0\x9F\x8E\xAE"), std::u32string(U"a\u00E9\U0001F3AE"));
}

// The calls give structure and values alone; commas are the writer's work, including none after a
// key and one after the empty nested object.
TEST(JsonWriter, PutsTheCommasAndWritesNumbersJsonCanHold)
{
    JsonWriter writer;
    writer.BeginObject();
    writer.Key("a");
    writer.BeginArray();
    writer.Int(-3);
    writer.Number(0.5);
    // JSON has no notation for NaN or infinity, and HUGE_VAL is infinity. Both are written as
    // null, which keeps the document parseable.
    writer.Number(std::nan(""));
    writer.Number(HUGE_VAL);
    writer.BeginObject();
    writer.EndObject();
    writer.Bool(true);
    writer.Null();
    writer.EndArray();
    writer.Key("k\"ey");
    // Written with all of its digits. Passing through a double would round 9223372036854775807 up
    // to 9223372036854775808.
    writer.Int(INT64_MAX);
    writer.EndObject();
    EXPECT_EQ(writer.Text(),
              "{\"a\":[-3,0.5,null,null,{},true,null],\"k\\\"ey\":9223372036854775807}");
    EXPECT_NO_THROW(Parse(writer.Text()));
}

// Two builds showing the same ranking at the same counter: a tag kept from the older one must not
// get a 304 from the newer, whose page or answer may read differently.
TEST(EntityTags, ThePageAndTheApiTakeInTheServersVersion)
{
    TempDir dir;
    RankingService service(OpenStorage((dir.Path() / "r.sqlite3").string()), {});
    // A frozen clock and an untouched database leave the version as the one thing that differs
    // between the tags compared.
    const auto now = [] {
        return std::time_t(1766000000);
    };
    // Two instances of the same version show that a tag does not depend on the object that made
    // it, so it stays valid across a restart of the same build.
    const RankingApi older(service, now, "1.0"), again(service, now, "1.0"),
        newer(service, now, "1.1");
    const std::string page = "/hakodrop_ranking/list_ranking.php?page=1";
    const std::string api = "/hakodrop_ranking/api/v1/ranking";
    const std::string pageTag = PageTag(service, ListQuery {}, page, now(), "1.0");
    EXPECT_EQ(pageTag, PageTag(service, ListQuery {}, page, now(), "1.0"));
    EXPECT_NE(pageTag, PageTag(service, ListQuery {}, page, now(), "1.1"));
    EXPECT_EQ(older.Tag(ApiQuery {}, api), again.Tag(ApiQuery {}, api));
    EXPECT_NE(older.Tag(ApiQuery {}, api), newer.Tag(ApiQuery {}, api));
}

TEST(EntityTags, DependOnTheCounterTheTargetAndThePeriodStart)
{
    const std::string tag = EntityTag(7, "/a?x=1");
    EXPECT_EQ(tag, EntityTag(7, "/a?x=1"));
    EXPECT_EQ(tag.front(), '"');
    EXPECT_EQ(tag.back(), '"');
    // Changes one ingredient at a time: the counter, the query in the target, and the period's
    // start. The last matters because a period's list can change at midnight although no
    // registration moved the counter.
    for (const std::string &other :
         {EntityTag(8, "/a?x=1"), EntityTag(7, "/a?x=2"), EntityTag(7, "/a?x=1", 86400000)})
        EXPECT_NE(other, tag);

    struct Case
    {
        std::string header;
        bool names;
    };
    // The header is a list, with spaces allowed around its commas, and "*" matches whatever the
    // tag is. The quotes are part of a tag, so the bare text inside them names nothing, and
    // neither does a tag with more text behind it.
    const Case cases[] = {
        {tag, true},
        {"W/" + tag, true}, // If-None-Match compares weakly
        {"\"other\", " + tag, true},
        {"\"other\"," + tag + " ,\"third\"", true},
        {" * ", true},
        {"", false},
        {"\"other\"", false},
        {tag.substr(1, tag.size() - 2), false}, // without its quotes
        {tag + "x", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(NoneMatchNames(c.header, tag), c.names) << c.header;
}

TEST(ApiQuery, ParsesEachEndpointsFieldsAndRefusesTheRest)
{
    const auto ranking = ParseApiQuery("ranking", "period=week&offset=250&limit=7");
    ASSERT_TRUE(ranking.value);
    EXPECT_EQ(ranking.value->period, Period::Week);
    EXPECT_EQ(ranking.value->offset, 250);
    EXPECT_EQ(ranking.value->limit, 7);
    // With no limit given the largest one applies.
    EXPECT_EQ(ParseApiQuery("ranking", "").value->limit, kMaxApiLimit);

    // "アA" in UTF-8 is the CP932 bytes 83 41 41.
    const auto player = ParseApiQuery("player", "name=%E3%82%A2A");
    ASSERT_TRUE(player.value);
    EXPECT_EQ(player.value->name, "\x83\x41\x41");
    EXPECT_TRUE(player.value->nameStorable);
    // A typed "?" can be stored and therefore looked up. A character without a CP932 form also
    // turns into "?", and the flag is what keeps such a request from finding a player really named
    // "?".
    EXPECT_TRUE(ParseApiQuery("player", "name=%3F").value->nameStorable); // "?" itself
    EXPECT_FALSE(ParseApiQuery("player", "name=%F0%9F%8E%AE").value->nameStorable); // no CP932

    const auto histogram = ParseApiQuery("histogram", "period=today&points=1230");
    ASSERT_TRUE(histogram.value);
    EXPECT_EQ(histogram.value->period, Period::Today);
    EXPECT_EQ(histogram.value->points, 1230u);

    struct Refused
    {
        std::string endpoint, query;
        unsigned status;
    };
    // Beyond the bounds, the list covers fields given twice and pairs that contradict each other:
    // key with name, id with points, after with offset. Numbers are plain digits, so "1e3" and a
    // percent-encoded "+5" are refused. The name of 51 bytes is one past the limit, and an odd or
    // non-hex key is no byte string. An unknown endpoint is 404 and not 400.
    const Refused refused[] = {
        {"ranking", "limit=101", 400},
        {"ranking", "limit=0", 400},
        {"ranking", "offset=-1", 400},
        {"ranking", "offset=1e3", 400},
        {"ranking", "period=year", 400},
        {"ranking", "limit=1&limit=2", 400},
        {"player", "", 400},
        {"player", "name=%83%41", 400}, // CP932, not UTF-8
        {"player", "name=" + std::string(51, 'a'), 400},
        {"histogram", "points=2341", 400},
        {"histogram", "points=%2B5", 400},
        {"player", "key=8", 400},
        {"player", "key=zz", 400},
        {"player", "key=41&name=A", 400},
        {"search", "", 400},
        {"search", "name=", 400},
        {"around", "", 400},
        {"around", "points=100&before=51", 400},
        {"around", "id=x", 400},
        {"around", "id=-1", 400},
        {"around", "id=5&points=100", 400},
        {"ranking", "after=1.2.3&offset=1", 400},
        {"rankings", "", 404},
        {"", "", 404},
    };
    for (const Refused &r : refused) {
        const auto parsed = ParseApiQuery(r.endpoint, r.query);
        EXPECT_FALSE(parsed.value) << r.endpoint << "?" << r.query;
        EXPECT_EQ(parsed.rejection.status, r.status) << r.endpoint << "?" << r.query;
    }
}

TEST(ApiQuery, CursorsAndKeysReadBackAsWritten)
{
    // A cursor is points, registration time and id joined by dots, the three values the ranking is
    // ordered by. It marks a place in the order and not an offset, so entries arriving above it do
    // not shift it.
    const StoredEntry entry {1234567, {2330, 80, 0, "\x81\xFF", "", ""}, 1767500000123, false};
    EXPECT_EQ(CursorOf(entry), "2330.1767500000123.1234567");
    const auto key = ParseCursor(CursorOf(entry));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->points, 2330u);
    EXPECT_EQ(key->registeredAtMs, 1767500000123);
    EXPECT_EQ(key->id, 1234567);
    // Exactly three plain numbers are taken: signs and empty parts are refused, and so is 2350,
    // which lies above the highest points value of 2340.
    for (const char *bad : {"", "1.2", "1.2.3.4", "2350.1.1", "a.1.1", "1..1", "-1.1.1", "1.1.+1"})
        EXPECT_FALSE(ParseCursor(bad)) << bad;
    // The literal is split because "a" is a hex digit: written in one piece, it would be read as
    // part of the \xFF escape. The key is the name's stored bytes in lower-case hex, so it exists
    // even for names that are no readable text.
    EXPECT_EQ(PlayerKey("\x81\xFF"
                        "a"),
              "81ff61");
    EXPECT_EQ(NameOfKey("81FF61"),
              std::string("\x81\xFF"
                          "a"));
    // A nameless entry has an empty key, which is a valid answer and different from the nullopt
    // for a malformed one.
    EXPECT_EQ(NameOfKey(""), std::string());
    EXPECT_FALSE(NameOfKey("8"));
    EXPECT_FALSE(NameOfKey("g0"));
}

TEST(IsoLocalTime, CarriesTheOffsetOfThatMoment)
{
    struct Case
    {
        const char *zone;
        int64_t ms;
        const char *iso;
    };
    // The zone strings count west of Greenwich, so their signs are the reverse of those in the
    // output. The EST5EDT rule gives -05:00 in December and -04:00 in July, which proves that the
    // offset belongs to the moment and not to today. At -1 ms the time has to round down to
    // 23:59:59.999 of the day before and not towards zero.
    const Case cases[] = {
        {"JST-9", 1'797'422'709'120, "2026-12-16T21:05:09.120+09:00"},
        {"UTC0", 0, "1970-01-01T00:00:00.000+00:00"},
        {"UTC0", -1, "1969-12-31T23:59:59.999+00:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1'797'422'709'120, "2026-12-16T07:05:09.120-05:00"},
        {"EST5EDT,M3.2.0,M11.1.0", 1'784'000'000'000, "2026-07-13T23:33:20.000-04:00"},
        {"<+0530>-5:30", 0, "1970-01-01T05:30:00.000+05:30"},
    };
    const char *const before = std::getenv("TZ");
    // Copied into a string at once, because the pointer from getenv need not survive the setenv
    // calls below.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    for (const Case &c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(IsoLocalTime(c.ms), c.iso) << c.zone << " " << c.ms;
    }
    // Puts the process back as it was. A variable that was not set is removed again and not set to
    // some value, so the system's own zone applies.
    if (saved)
        setenv("TZ", saved->c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// One GET (or HEAD) on a connection of its own, with extra header lines, as a parsed answer.
http::response<http::string_body>
Exchange(uint16_t port, const std::string &target,
         const std::vector<std::pair<std::string, std::string>> &headers = {},
         http::verb method = http::verb::get)
{
    // The calls below block, so the context serves as the socket's owner and is never run.
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    http::request<http::empty_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1");
    for (const auto &[name, value] : headers)
        request.set(name, value);
    http::write(socket, request);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD may announce a length but carries no body. Without this the parser would
    // wait for bytes that are never sent.
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    return parser.release();
}

// A missing header reads as an empty string, which is how the tests below check that a header was
// not sent.
std::string HeaderOf(const http::response<http::string_body> &answer, std::string_view name)
{
    const auto it = answer.find(boost::beast::string_view(name.data(), name.size()));
    return it == answer.end() ? std::string() : std::string(it->value());
}

// Ends in a slash, since the tests append endpoint names directly.
const std::string kApi = std::string(kApiDirectory);
const std::string kList = "/hakodrop_ranking/list_ranking.php";

// Runs each test once for every backend instantiated at the end. The constructor prepares a
// database but starts nothing: a test calls Store first, if it needs entries, then Start. Port and
// GetJson use the server and so must come after Start.
class ApiServed : public testing::TestWithParam<Backend>
{
protected:
    ApiServed()
        : m_database(GetParam())
    {
    }
    // Stores entries before the server starts (its copy reads them then): text a registration
    // would refuse, as an older database may hold, can only come in this way.
    void Store(const std::vector<NewEntry> &entries)
    {
        // This storage is a local of its own and closes on return, before Start opens the same
        // database through the server.
        auto storage = OpenStorage(m_database.Address());
        std::vector<int64_t> ids;
        storage->InsertBatch(entries, ids);
    }
    void Start() { m_server = StartServer(m_database.Address()); }
    uint16_t Port() const { return m_server->Port(); }
    // The status and type are expected, not asserted, so a wrong answer is reported with its body.
    // If that body is no JSON, the parser's exception then ends the test.
    json GetJson(const std::string &target)
    {
        const auto answer = Exchange(Port(), target);
        EXPECT_EQ(answer.result_int(), 200u) << target << ": " << answer.body();
        EXPECT_EQ(HeaderOf(answer, "Content-Type"), "application/json");
        return Parse(answer.body());
    }
    // Every entry of view (an endpoint with its query), by offset: while nothing moves them.
    json ByOffsets(const std::string &view)
    {
        json out = json::array();
        // The view may already have a query of its own, as "ranking?period=week" does.
        const std::string separator = view.find('?') == std::string::npos ? "?" : "&";
        for (int64_t offset = 0;; offset += 100) {
            const json page =
                GetJson(kApi + view + separator + "limit=100&offset=" + std::to_string(offset));
            for (const json &e : page["entries"])
                out.push_back(e);
            // A page that is not full is the last one. When the total is a multiple of 100 this
            // costs one more request: 400 entries take five, the fifth coming back empty.
            if (page["entries"].size() < 100)
                return out;
        }
    }

    // Declared before the server, so the server is destroyed while its database still exists.
    TestDatabase m_database;
    std::unique_ptr<RankingServer> m_server;
};

// The percentage is derived from the points by whole-number division, so 900 points become the 36
// that the JSON test expects.
NewEntry Entry(uint32_t points, std::string name, int64_t atMs, std::string comment = "",
               int sex = 0, std::string age = "20")
{
    return NewEntry {
        {points, points / 25, sex, std::move(name), std::move(age), std::move(comment)}, atMs};
}

TEST_P(ApiServed, TheRankingAsJsonWithHostileTextRanksAndDates)
{
    const int64_t at = 1'797'422'709'120;
    // Stored out of ranking order on purpose. Sorted, they are the two of 900 with the earlier
    // first, then 700, then 100. The sex codes 0, 1 and 2 come out as male, female and
    // undisclosed, and -1 as null.
    Store({Entry(900, "\x83\x41<b>&\"", at, "\x83", 1, ""),
           Entry(700, "\\\x95\x5C", at + 1, "c\x80m\tq'", 2), Entry(900, "tie", at + 2, "", -1),
           Entry(100, "", at + 3)});
    Start();
    const json all = GetJson(kApi + "ranking");
    EXPECT_EQ(all["period"], "all");
    EXPECT_EQ(all["total"], 4);
    EXPECT_EQ(all["offset"], 0);
    EXPECT_EQ(all["limit"], kMaxApiLimit);
    const json &entries = all["entries"];
    ASSERT_EQ(entries.size(), 4u);
    // Every entry has its id and its player's key besides v1's fields.
    json first = entries[0];
    EXPECT_TRUE(first["id"].is_number_integer());
    // The key spells the stored CP932 bytes: 83 41 for ア, then 3c 62 3e 26 22 for the ASCII
    // characters. It is not made from the UTF-8 text in the name field.
    EXPECT_EQ(first["player_key"], "83413c623e2622");
    first.erase("id");
    first.erase("player_key");
    // With the two newer fields gone the object is compared as a whole, so a field that v1 clients
    // do not know, or one that went missing, would fail here.
    EXPECT_EQ(first,
              json({{"rank", 1},
                    {"name", "ア<b>&\""},
                    {"points", 900},
                    {"percent", 36},
                    {"age", ""},
                    {"sex", "female"},
                    {"comment", kReplacement},
                    {"registered_at", IsoLocalTime(at)}}));
    EXPECT_EQ(entries[1]["rank"], 1); // the page's ranks: a tie shares one
    EXPECT_EQ(entries[1]["name"], "tie");
    EXPECT_EQ(entries[1]["sex"], nullptr);
    // Two entries share rank 1, so the next is third and rank 2 is left out.
    EXPECT_EQ(entries[2]["rank"], 3);
    EXPECT_EQ(entries[2]["name"], "\\表");
    EXPECT_EQ(entries[2]["comment"], "c" + kReplacement + "m\tq'");
    EXPECT_EQ(entries[2]["sex"], "undisclosed");
    EXPECT_EQ(entries[3]["name"], "");
    EXPECT_EQ(entries[3]["sex"], "male");

    // The window starts in the middle of the tie, and its first entry still has rank 1: ranks
    // count from the top of the ranking and not from the start of the window.
    const json window = GetJson(kApi + "ranking?offset=1&limit=2");
    ASSERT_EQ(window["entries"].size(), 2u);
    EXPECT_EQ(window["entries"][0]["name"], "tie");
    EXPECT_EQ(window["entries"][0]["rank"], 1);
    EXPECT_EQ(window["entries"][1]["rank"], 3);
    // An offset past the end is a normal answer with no entries, unlike the HTML list, where a
    // page past the end is a 404.
    EXPECT_TRUE(GetJson(kApi + "ranking?offset=9").at("entries").empty());

    const auto refused = Exchange(Port(), kApi + "ranking?limit=101");
    EXPECT_EQ(refused.result_int(), 400u);
    EXPECT_EQ(Parse(refused.body())["error"], "Limit must be a whole number from 1 to 100");
    // Refusals carry the header too; without it a script on another site could not read why its
    // request failed.
    EXPECT_EQ(HeaderOf(refused, "Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(Exchange(Port(), kApi + "nothing").result_int(), 404u);
}

// Past the copy of the top the ranking is read from the database, with the same ranks.
TEST_P(ApiServed, DeepOffsetsAndPeriodsReadTheDatabase)
{
    std::vector<NewEntry> entries;
    for (int i = 0; i < 1100; ++i) // ties of five, the earliest first
        entries.push_back(
            Entry(static_cast<uint32_t>(2340 - 10 * (i / 5)), "e" + std::to_string(i), i));
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    entries.push_back(Entry(10, "today", now));
    Store(entries);
    Start();
    const json deep = GetJson(kApi + "ranking?offset=1049&limit=3");
    ASSERT_EQ(deep["entries"].size(), 3u);
    EXPECT_EQ(deep["total"], 1101);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(deep["entries"][i]["name"], "e" + std::to_string(1049 + i));
        // The window lies across two ties: entry 1049 ends the group that starts at rank 1046,
        // while 1050 and 1051 begin the next at rank 1051.
        EXPECT_EQ(deep["entries"][i]["rank"], (1049 + i) / 5 * 5 + 1);
    }
    const json today = GetJson(kApi + "ranking?period=today");
    EXPECT_EQ(today["period"], "today");
    EXPECT_EQ(today["total"], 1);
    ASSERT_EQ(today["entries"].size(), 1u);
    EXPECT_EQ(today["entries"][0]["name"], "today");
    // Last of 1101 in the whole ranking, but first today: ranks are counted inside the period
    // asked for.
    EXPECT_EQ(today["entries"][0]["rank"], 1);
}

// Follows a client that asks repeatedly with the tag it holds. Each target gets 304 while nothing
// changes, and a registration then makes the same tag stale.
TEST_P(ApiServed, APollerIsAnsweredNotModifiedUntilTheRankingChanges)
{
    Store({Entry(500, "first", 1)});
    Start();
    for (const std::string &target : {kApi + "ranking?limit=10", kApi + "ranking?period=week",
                                      kList, kList + "?period=month", kList + "?page=1"}) {
        const auto first = Exchange(Port(), target);
        ASSERT_EQ(first.result_int(), 200u) << target;
        const std::string tag = HeaderOf(first, "ETag");
        ASSERT_FALSE(tag.empty()) << target;
        EXPECT_EQ(HeaderOf(first, "Cache-Control"), "no-cache") << target;
        EXPECT_EQ(HeaderOf(first, "Access-Control-Allow-Origin"), "*") << target;
        // The tag is recognised as sent, in its weak form, and in a list behind a tag that no
        // longer applies.
        for (const std::string &asked : {tag, "W/" + tag, "\"stale\", " + tag}) {
            const auto again = Exchange(Port(), target, {{"If-None-Match", asked}});
            EXPECT_EQ(again.result_int(), 304u) << target << " " << asked;
            EXPECT_EQ(HeaderOf(again, "ETag"), tag) << target;
            EXPECT_EQ(HeaderOf(again, "Cache-Control"), "no-cache") << target;
            // No length at all is sent with a 304, and HeaderOf reads that absence as an empty
            // string.
            EXPECT_EQ(HeaderOf(again, "Content-Length"), "") << target;
            EXPECT_TRUE(again.body().empty()) << target;
        }
        const auto head = Exchange(Port(), target, {{"If-None-Match", tag}}, http::verb::head);
        EXPECT_EQ(head.result_int(), 304u) << target;
        // An unknown tag gets the complete answer, byte for byte the one given first.
        const auto stale = Exchange(Port(), target, {{"If-None-Match", "\"stale\""}});
        EXPECT_EQ(stale.result_int(), 200u) << target;
        EXPECT_EQ(stale.body(), first.body()) << target;
    }

    const std::string target = kApi + "ranking";
    const std::string before = HeaderOf(Exchange(Port(), target), "ETag");
    // 100 is also the default limit, so the two requests list the same entries. Their tags differ
    // all the same, because a tag is made from the target as it was written.
    EXPECT_NE(before, HeaderOf(Exchange(Port(), kApi + "ranking?limit=100"), "ETag"));
    // A registration is in the copy before its OK, so the next request sees the new counter.
    ASSERT_EQ(HttpGet(Port(), RegistrationTarget(600, "second", "20", 0, "", 50)), "OK.");
    const auto changed = Exchange(Port(), target, {{"If-None-Match", before}});
    ASSERT_EQ(changed.result_int(), 200u);
    EXPECT_NE(HeaderOf(changed, "ETag"), before);
    EXPECT_EQ(Parse(changed.body())["entries"][0]["name"], "second");

    // The game's rows stay as they were: never kept, never tagged.
    const auto row = Exchange(Port(), RankingRowTarget(0), {{"If-None-Match", "*"}});
    EXPECT_EQ(row.result_int(), 200u);
    EXPECT_EQ(HeaderOf(row, "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(row, "ETag"), "");
    // A refused query is not answered 304 whatever the client holds.
    EXPECT_EQ(Exchange(Port(), kList + "?period=year", {{"If-None-Match", "*"}}).result_int(),
              400u);
    EXPECT_EQ(Exchange(Port(), kApi + "ranking?limit=x", {{"If-None-Match", "*"}}).result_int(),
              400u);
}

TEST_P(ApiServed, APlayerByExactNameAndTheHistogramWithAStanding)
{
    const std::string a = "\x83\x41"; // ア
    // The name ア appears three times and once more inside a longer name. Two other players are
    // level with its best of 500, one of them with an earlier registration, to show that ties do
    // not lower the rank.
    Store({Entry(300, a, 1000, "first"), Entry(800, "top", 2000), Entry(500, a, 3000, "best"),
           Entry(500, "x" + a, 4000), Entry(100, a, 5000, "latest"), Entry(500, "other", 500)});
    Start();
    const json player = GetJson(kApi + "player?name=%E3%82%A2");
    EXPECT_EQ(player["name"], "ア");
    EXPECT_EQ(player["count"], 3); // "xア" holds the name but is not it
    EXPECT_EQ(player["best"]["comment"], "best");
    EXPECT_EQ(player["best"]["rank"], 2); // behind "top", level with "other" and "xア"
    EXPECT_EQ(player["latest"]["comment"], "latest");
    ASSERT_EQ(player["registrations"].size(), 3u);
    EXPECT_EQ(player["registrations"][0]["registered_at"], IsoLocalTime(1000));
    // A player's registrations run from oldest to newest, so the last of the three is the latest
    // one with 100 points.
    EXPECT_EQ(player["registrations"][2]["points"], 100);
    // A name that nobody has and a name that nobody can have get the same answer: the query is
    // well formed, the player is not found.
    for (const std::string nobody : {"nobody", "%F0%9F%8E%AE" /* no CP932 form */}) {
        const auto answer = Exchange(Port(), kApi + "player?name=" + nobody);
        EXPECT_EQ(answer.result_int(), 404u) << nobody;
        EXPECT_TRUE(Parse(answer.body()).contains("error")) << nobody;
    }

    const json histogram = GetJson(kApi + "histogram?points=500");
    EXPECT_EQ(histogram["period"], "all");
    // All time has no beginning, so the start is null and not an invented date.
    EXPECT_EQ(histogram["from"], nullptr);
    EXPECT_EQ(histogram["total"], 6);
    int64_t counted = 0;
    for (const json &bucket : histogram["buckets"]) {
        counted += bucket["count"].get<int64_t>();
        if (bucket["low"] == 500) {
            EXPECT_EQ(bucket["count"], 3);
        }
    }
    // The counts add up to the total, so no entry falls between two buckets or into two of them.
    EXPECT_EQ(counted, 6);
    EXPECT_EQ(histogram["buckets"].front()["low"], 0);
    EXPECT_EQ(histogram["buckets"].back()["high"], kMaxPoints);
    // One entry has more than 500 points, so the standing is rank 2 and the share is 2 of 6, about
    // 33.3 percent. The expected value is a double, which is why it is worked out here and not
    // typed in rounded.
    EXPECT_EQ(histogram["standing"],
              json({{"points", 500}, {"rank", 2}, {"total", 6}, {"top_percent", 100.0 * 2 / 6}}));
    // The entries date from 1970, so today is empty. No points were given, so there is no standing
    // either.
    const json today = GetJson(kApi + "histogram?period=today");
    EXPECT_EQ(today["total"], 0);
    EXPECT_FALSE(today.contains("standing"));
    // Both times are ISO text in local time, which sorts as text in the order of the moments it
    // names.
    EXPECT_LT(today["from"].get<std::string>(), today["to"].get<std::string>());
}

TEST_P(ApiServed, EveryListedEntryReachesItsPlayerAndSearchAndAroundAnswer)
{
    // Names no UTF-8 reaches: a lone lead byte, the NEC form of 纊 (ED 40; UTF-8 asks for the IBM
    // FA 5C), bytes that decode as nothing.
    const std::vector<std::string> names = {"\x81", "\xED\x40", "\xFF\xFEx", "\x83\x41", "plain"};
    std::vector<NewEntry> entries;
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back(
            Entry(static_cast<uint32_t>(1000 - 100 * i), names[i], static_cast<int64_t>(1000 + i)));
    entries.push_back(Entry(700, "\x83\x41", 9000)); // ア again, level with the entry above
    Store(entries);
    Start();
    const json all = GetJson(kApi + "ranking");
    ASSERT_EQ(all["entries"].size(), names.size() + 1);
    std::set<int64_t> ids;
    for (const json &entry : all["entries"]) {
        ids.insert(entry["id"].get<int64_t>());
        // Follows the key and not the name, since names with undecodable bytes are shown with
        // U+FFFD and cannot be turned back into what is stored.
        const json player = GetJson(kApi + "player?key=" + entry["player_key"].get<std::string>());
        EXPECT_EQ(player["name"], entry["name"]);
        EXPECT_EQ(player["best"]["player_key"], entry["player_key"]);
    }
    // The set drops duplicates, so its size equals the number of entries only if no id was given
    // twice.
    EXPECT_EQ(ids.size(), names.size() + 1); // one id an entry
    EXPECT_EQ(GetJson(kApi + "player?key=8341")["count"], 2);
    // 4141 is a valid key, for a player named "AA", who is not there. That makes it a 404, where a
    // malformed key is a 400.
    EXPECT_EQ(Exchange(Port(), kApi + "player?key=4141").result_int(), 404u);

    const json search = GetJson(kApi + "search?name=%E3%82%A2&limit=1");
    // The total counts all matches although the limit lets a single one through. The rank of 4 is
    // the place in the whole ranking, not among the matches.
    EXPECT_EQ(search["total"], 2);
    ASSERT_EQ(search["entries"].size(), 1u);
    EXPECT_EQ(search["entries"][0]["rank"], 4);
    EXPECT_EQ(GetJson(kApi + "search?name=%E3%82%A2&offset=1")["entries"][0]["points"], 700);
    EXPECT_EQ(GetJson(kApi + "search?name=%F0%9F%8E%AE")["total"], 0);

    // 700 points: behind the three with more, level with the two of 700.
    const json around = GetJson(kApi + "around?points=700&before=2&after=1");
    EXPECT_EQ(around["rank"], 4);
    ASSERT_EQ(around["above"].size(), 2u);
    EXPECT_EQ(around["above"][0]["points"], 900);
    EXPECT_EQ(around["above"][1]["points"], 800);
    ASSERT_EQ(around["below"].size(), 1u);
    EXPECT_EQ(around["below"][0]["points"], 700);
    EXPECT_EQ(around["below"][0]["rank"], 4);
    const json top = GetJson(kApi + "around?points=2340");
    EXPECT_EQ(top["rank"], 1);
    EXPECT_TRUE(top["above"].empty());
    // All six entries lie below 2340, yet five are returned: that is the number for a side when
    // the query gives none.
    EXPECT_EQ(top["below"].size(), 5u);
    EXPECT_TRUE(GetJson(kApi + "around?period=today&points=10")["below"].empty());

    const json description = GetJson(kApi + "openapi.json");
    EXPECT_EQ(description["openapi"], "3.1.0");
    for (const char *path : {"/ranking", "/player", "/histogram", "/search", "/around"})
        EXPECT_TRUE(description["paths"].contains(path)) << path;
}

TEST_P(ApiServed, ACursorWalkSeesEveryEntryOnceWhileRegistrationsArrive)
{
    // Ties everywhere (points in steps of 100), so the cursor's registration time and id matter;
    // half of them this week, the rest long before, so a walk of the week must skip those.
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    std::vector<NewEntry> entries;
    for (int i = 0; i < 400; ++i)
        entries.push_back(Entry(static_cast<uint32_t>(i % 12 * 100), "e" + std::to_string(i),
                                (i % 2 ? 1000 : now) + i / 6));
    Store(entries);
    Start();
    int round = 0;
    std::size_t registeredBefore = 0;
    // The second round runs on the database the first one left behind, so its starting count
    // includes what was registered meanwhile.
    for (const std::string base : {"ranking", "ranking?period=week"}) {
        const bool week = base != "ranking";
        // 37 fits neither the total nor the groups of 33 or 34 equal points, so page ends fall at
        // changing places inside the ties, where a careless cursor would skip or repeat entries.
        const std::string view = base + (week ? "&" : "?") + "limit=37";
        // The entries present before the walk starts. These are the ones it must deliver; an entry
        // registered during the walk may be seen or not, depending on where it lands.
        std::set<int64_t> before;
        for (const json &e : ByOffsets(base))
            before.insert(e["id"].get<int64_t>());
        // The week holds the even ones and what the walk of all time registered.
        ASSERT_EQ(before.size(), week ? 200u + registeredBefore : 400u) << view;

        // Registrations above, among and below the ones already walked, all the while.
        std::atomic<bool> walking {true};
        std::atomic<int> registered {0};
        // Tells the walk that the registering thread has stopped. Without it a failed registration
        // would leave the loop below waiting for a count that no longer rises.
        std::atomic<bool> registering {true};
        ++round;
        std::thread registrar([&] {
            // Goes on while the walk lasts and until at least 20 are registered, so even a fast
            // walk is tested against a fair number of arrivals.
            for (int i = 0; walking || registered < 20; ++i) {
                // Stepping by 7 modulo 13 visits all values from 0 to 1200 in a scattered order:
                // 0, 700, 100, 800 and so on. 1200 is above the stored entries, whose points end
                // at 1100.
                const uint32_t points = static_cast<uint32_t>((i * 7 % 13) * 100);
                const std::string name = "new" + std::to_string(round) + "." + std::to_string(i);
                const std::string answer =
                    HttpGet(Port(), RegistrationTarget(points, name, "", 0, "", 50));
                EXPECT_EQ(answer, "OK.");
                if (answer != "OK.")
                    break;
                ++registered;
            }
            registering = false;
        });
        // A multiset, because a plain set would hide an entry delivered twice.
        std::multiset<int64_t> seen;
        std::vector<json> walked;
        json page = GetJson(kApi + view);
        for (int pages = 0;; ++pages) {
            // A bound for a walk that makes no progress. A page takes up to 37 entries while the
            // loop below waits for about two new ones, so a working cursor gets to the end far
            // earlier.
            ASSERT_LT(pages, 1000);
            EXPECT_EQ(page["period"], week ? "week" : "all");
            for (const json &e : page["entries"]) {
                seen.insert(e["id"].get<int64_t>());
                walked.push_back(e);
            }
            // Let registrations land between the pages, a few each.
            const int target = registered + 2;
            while (registered < target && registering)
                std::this_thread::yield();
            // The server says where to go on. A null cursor is the end, even if the last page
            // happens to be full.
            if (page["next"].is_null())
                break;
            page = GetJson(kApi + view + "&after=" + page["next"].get<std::string>());
            EXPECT_EQ(page["after"].is_string(), true);
        }
        // Ending the walk lets the thread finish; it is joined before the checks so that the
        // registrations and their count no longer change.
        walking = false;
        registrar.join();

        for (const int64_t id : seen)
            EXPECT_EQ(seen.count(id), 1u) << view << ": entry " << id << " twice";
        for (const int64_t id : before)
            EXPECT_EQ(seen.count(id), 1u) << view << ": entry " << id << " missed";
        // In ranking order throughout, with the ranks the page gives, in the period only.
        for (std::size_t i = 1; i < walked.size(); ++i) {
            const json &a = walked[i - 1], &b = walked[i];
            // More points first, then the earlier registration, then the lower id. The times are
            // compared as ISO text, which works because they are written in one fixed format.
            EXPECT_TRUE(
                a["points"] > b["points"]
                || (a["points"] == b["points"]
                    && (a["registered_at"] < b["registered_at"]
                        || (a["registered_at"] == b["registered_at"] && a["id"] < b["id"]))))
                << view << " " << i;
            // Not lower, but possibly equal or further on than the position in the walk suggests:
            // ties share a rank, and registrations that arrive above push later ranks down.
            EXPECT_GE(b["rank"].get<int64_t>(), a["rank"].get<int64_t>());
        }
        // Everything seen is in the view as it stands now: none of the week's walk from before it.
        const json after = ByOffsets(base);
        std::map<int64_t, int64_t> ranks;
        for (const json &e : after)
            ranks[e["id"].get<int64_t>()] = e["rank"].get<int64_t>();
        // An entry from 1970 that slipped into the walk of the week would be missing from this
        // listing.
        for (const int64_t id : seen)
            EXPECT_TRUE(ranks.count(id)) << view << ": entry " << id << " not in the view";
        EXPECT_GE(registered.load(), 20);
        // These were registered just now and so belong to the week that the next round counts.
        registeredBefore += static_cast<std::size_t>(registered.load());
    }

    // A cursor with two parts, a cursor along with an offset, and an unknown period are refused
    // before anything is read.
    for (const std::string bad : {"ranking?after=1.2", "ranking?after=100.1.1&offset=5",
                                  "ranking?after=100.1.1&period=year"})
        EXPECT_EQ(Exchange(Port(), kApi + bad).result_int(), 400u) << bad;
}

TEST_P(ApiServed, APlayersWholeHistoryInWindows)
{
    std::vector<NewEntry> entries;
    // The comment holds the index, so it tells which registration a window returned, while the
    // points repeat after 200 and cannot.
    for (int i = 0; i < 1005; ++i)
        entries.push_back(
            Entry(static_cast<uint32_t>(i % 200 * 10), "many", 1000 + i, std::to_string(i)));
    Store(entries);
    Start();
    const json latest = GetJson(kApi + "player?name=many");
    EXPECT_EQ(latest["count"], 1005);
    // One answer holds at most 1000 registrations, the newest ones. "older" and "newer" say how
    // many lie outside the window on either side.
    EXPECT_EQ(latest["registrations"].size(), 1000u);
    EXPECT_EQ(latest["newer"], 0);
    EXPECT_EQ(latest["older"], 5);
    // Skipping counts from the newest, so 1000 skipped leaves the five oldest. Inside a window the
    // order is oldest first, which puts comment 0 at the front.
    const json oldest = GetJson(kApi + "player?name=many&skip=1000");
    ASSERT_EQ(oldest["registrations"].size(), 5u);
    EXPECT_EQ(oldest["registrations"][0]["comment"], "0");
    EXPECT_EQ(oldest["older"], 0);
    const json middle = GetJson(kApi + "player?name=many&skip=3&limit=2");
    ASSERT_EQ(middle["registrations"].size(), 2u);
    // Skips 1004, 1003 and 1002 and takes the next two, 1001 and 1000. Listed oldest first, 1001
    // is the second.
    EXPECT_EQ(middle["registrations"][1]["comment"], "1001");

    // The page: 100 a page, newest first, to the oldest; past the last a 404.
    const std::string page = kList + "?player=many";
    EXPECT_NE(HttpGet(Port(), page).find("<td class=\"comment\">1004</td>"), std::string::npos);
    const std::string last = HttpGet(Port(), page + "&page=11");
    // Ten pages hold the comments 1004 down to 5, and the eleventh the remaining five, 4 down to
    // 0. Hence 0 is found there and 5 is not.
    EXPECT_NE(last.find("<td class=\"comment\">0</td>"), std::string::npos);
    EXPECT_EQ(last.find("<td class=\"comment\">5</td>"), std::string::npos);
    EXPECT_EQ(Exchange(Port(), page + "&page=12").result_int(), 404u);
}

// Checks the seeks against a plain reference: the whole view is read by offsets first, and the
// expected neighbours are then taken from that array by position.
TEST_P(ApiServed, AroundAPointsValueOrAnEntryBySeeks)
{
    // One in ten this week, with ties of points and of dates, the rest long before: a share that
    // SQLite reads by walking the ranking for a few entries and by sorting the week for more.
    const int64_t now = static_cast<int64_t>(std::time(nullptr)) * 1000;
    std::vector<NewEntry> entries;
    // Points run from 0 to 1450 in steps of 50, ten entries to a value. Each tenth entry is dated
    // now, which leaves the week 30 entries with 0, 500 or 1000 points.
    for (int i = 0; i < 300; ++i)
        entries.push_back(Entry(static_cast<uint32_t>(i % 30 * 50), "a" + std::to_string(i),
                                (i % 10 ? 0 : now) + i / 4));
    Store(entries);
    Start();
    // a1 has index 1 and so an old date. It is looked up here to ask for it within the week later,
    // where it must not be found.
    int64_t outside = 0; // an entry outside the week
    for (const json &e : ByOffsets("ranking"))
        if (e["name"] == "a1")
            outside = e["id"].get<int64_t>();
    for (const std::string period : {"all", "week"}) {
        const json all = ByOffsets("ranking?period=" + period);
        ASSERT_EQ(all.size(), period == "all" ? 300u : 30u);
        const std::string head = kApi + "around?period=" + period + "&";
        const auto counts = [](int before, int after) {
            return "&before=" + std::to_string(before) + "&after=" + std::to_string(after);
        };
        // Unequal sides and empty ones, up to the maximum of 50, so that a mix-up of before and
        // after cannot go unnoticed.
        const std::pair<int, int> sides[] = {{5, 5}, {0, 3}, {50, 0}, {13, 27}};
        // Values that entries have, values between two of them such as 720, and one above the
        // best, where nothing is above.
        for (const int points : {0, 5, 700, 720, 1450, 2340}) {
            for (const auto &[before, after] : sides) {
                const json around =
                    GetJson(head + "points=" + std::to_string(points) + counts(before, after));
                // Where a walk of the view puts the points.
                std::size_t place = 0;
                // Stops at the first entry that does not have more points. Asking the week for 700
                // passes its ten entries with 1000, so the place is 10 and the rank 11.
                while (place < all.size() && all[place]["points"].get<int>() > points)
                    ++place;
                const std::string what = period + " " + std::to_string(points) + " "
                    + std::to_string(before) + "/" + std::to_string(after);
                EXPECT_EQ(around["rank"], static_cast<int64_t>(place) + 1) << what;
                EXPECT_EQ(around["total"], all.size()) << what;
                // The question named points and not an entry, so there is none to return.
                EXPECT_FALSE(around.contains("entry")) << what;
                // Near the top there may be fewer entries than asked for; the side is then shorter
                // and not filled up from the other one.
                const std::size_t above = std::min<std::size_t>(place, before);
                ASSERT_EQ(around["above"].size(), above) << what;
                // The entries above are the last ones before the place, in ranking order, so the
                // nearest comes last.
                for (std::size_t i = 0; i < above; ++i)
                    EXPECT_EQ(around["above"][i], all[place - above + i]) << what;
                const std::size_t below = std::min<std::size_t>(all.size() - place, after);
                ASSERT_EQ(around["below"].size(), below) << what;
                for (std::size_t i = 0; i < below; ++i)
                    EXPECT_EQ(around["below"][i], all[place + i]) << what;
            }
        }
        // An entry: the ones just above and below it in the view, and itself with its rank.
        for (const std::size_t place :
             {std::size_t {0}, std::size_t {1}, all.size() / 2, all.size() - 2, all.size() - 1}) {
            for (const auto &[before, after] : sides) {
                const json &entry = all[place];
                const json around =
                    GetJson(head + "id=" + std::to_string(entry["id"].get<int64_t>())
                            + counts(before, after));
                const std::string what = period + " #" + std::to_string(place) + " "
                    + std::to_string(before) + "/" + std::to_string(after);
                EXPECT_EQ(around["entry"], entry) << what;
                // Compared with the entry's own rank and not with its place plus one, because
                // inside a tie the two differ.
                EXPECT_EQ(around["rank"], entry["rank"]) << what;
                EXPECT_EQ(around["points"], entry["points"]) << what;
                const std::size_t above = std::min<std::size_t>(place, before);
                ASSERT_EQ(around["above"].size(), above) << what;
                for (std::size_t i = 0; i < above; ++i)
                    EXPECT_EQ(around["above"][i], all[place - above + i]) << what;
                // One less than for a points value, since the entry itself is returned apart and
                // belongs to neither side. For the last entry that leaves nothing below.
                const std::size_t below = std::min<std::size_t>(all.size() - place - 1, after);
                ASSERT_EQ(around["below"].size(), below) << what;
                for (std::size_t i = 0; i < below; ++i)
                    EXPECT_EQ(around["below"][i], all[place + 1 + i]) << what;
            }
        }
    }
    EXPECT_EQ(GetJson(kApi + "around?id=" + std::to_string(outside))["entry"]["name"], "a1");
    // An entry that exists but lies outside the period is as absent from that view as an id that
    // was never given out.
    for (const std::string &missing :
         {"around?period=week&id=" + std::to_string(outside), std::string("around?id=999999")})
        EXPECT_EQ(Exchange(Port(), kApi + missing).result_int(), 404u) << missing;
}

TEST_P(ApiServed, TheRankingByPlayerHoldsEachNameOnceAtItsBest)
{
    // "spam" fills the top, "Spam" is another name, ties decided by the earlier registration.
    std::vector<NewEntry> entries;
    // Sixty entries from 2000 down to 1410, so they surround both "Spam" at 1900 and "tie" at
    // 1500. All but the first have to be left out.
    for (int i = 0; i < 60; ++i)
        entries.push_back(Entry(static_cast<uint32_t>(2000 - i * 10), "spam", 1000 + i));
    entries.push_back(Entry(1900, "Spam", 5000));
    entries.push_back(Entry(1500, "tie", 6000));
    // Added after the other "tie" but registered 1 ms earlier, so the order of insertion cannot be
    // what decides.
    entries.push_back(Entry(1500, "tie", 5999));
    entries.push_back(Entry(100, "\x81", 7000));
    for (int i = 0; i < 7; ++i)
        entries.push_back(
            Entry(static_cast<uint32_t>(300 + i * 10), "p" + std::to_string(i % 3), 8000 + i));
    Store(entries);
    Start();
    std::vector<json> walked;
    // Two names a page put the other entries of "spam" after the first cursor. The following pages
    // must still leave that name out, although its best entry is no longer in sight.
    json page = GetJson(kApi + "best?limit=2");
    EXPECT_EQ(page["after"], nullptr);
    for (int pages = 0; pages < 50; ++pages) {
        for (const json &e : page["entries"])
            walked.push_back(e);
        if (page["next"].is_null())
            break;
        page = GetJson(kApi + "best?limit=2&after=" + page["next"].get<std::string>());
    }
    std::vector<std::string> names;
    for (const json &e : walked)
        names.push_back(e["name"]);
    // p0 has its best at 360, p2 at 350 and p1 at 340, which is why p2 comes before p1. The last
    // name is the lone lead byte, shown as U+FFFD.
    EXPECT_EQ(names,
              (std::vector<std::string> {"spam", "Spam", "tie", "p0", "p2", "p1", "\xEF\xBF\xBD"}));
    EXPECT_EQ(walked[0]["points"], 2000);
    EXPECT_EQ(walked[1]["rank"], 11); // behind the ten of spam with more points
    EXPECT_EQ(walked[2]["registered_at"], IsoLocalTime(5999));
    EXPECT_EQ(walked[3]["points"], 360);

    const std::string view = HttpGet(Port(), kList + "?view=best");
    EXPECT_NE(view.find("プレイヤーごとのベスト"), std::string::npos);
    EXPECT_NE(view.find("<a href=\"list_ranking.php?view=best\" aria-current=\"page\">"),
              std::string::npos);
    // Counts the table rows that begin with a data cell: one for each of the seven names.
    std::size_t rows = 0;
    for (std::size_t at = view.find("<tr><td"); at != std::string::npos;
         at = view.find("<tr><td", at + 1))
        ++rows;
    EXPECT_EQ(rows, 7u);
    // A valid cursor for a place behind all entries, as the lowest of them has 100 points. The
    // page treats it like any page past the end.
    EXPECT_EQ(Exchange(Port(), kList + "?view=best&after=0.0.0").result_int(), 404u);
    EXPECT_EQ(Exchange(Port(), kList + "?view=all").result_int(), 400u);
    // On the page a cursor belongs to the view by player; the ordinary list goes by page numbers
    // and refuses it.
    EXPECT_EQ(Exchange(Port(), kList + "?after=1.1.1").result_int(), 400u);
}

// The backends are instantiated under separate names, so a test filter can pick one, for instance
// where no PostgreSQL server is at hand.
INSTANTIATE_TEST_SUITE_P(SQLite, ApiServed, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, ApiServed, testing::Values(Backend::PostgreSQL));

} // namespace
