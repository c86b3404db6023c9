#pragma once

#include "model/figures.h"
#include "model/registration.h"
#include "net/ranking_protocol.h"
#include "service/ranking_service.h"
#include "web/http_cache.h"
#include "web/ranking_page.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The ranking as JSON for scripts and other sites, read-only, under kApiDirectory:
//   ranking?period=all|today|week|month&offset=N&limit=N   (limit at most kMaxApiLimit)
//   ranking?period=...&after=CURSOR&limit=N                  (a period's ranking after an entry)
//   player?name=NAME&skip=N&limit=N                          (the exact name, UTF-8)
//   histogram?period=...&points=N                           (points: where they would stand)
//   player?key=HEX                                           (the name's stored bytes in hex)
//   search?name=TEXT&offset=N&limit=N                        (names holding TEXT, UTF-8)
//   around?points=N&period=...&before=N&after=N              (the entries about a points value)
//   around?id=N&period=...&before=N&after=N                  (the entries about an entry)
//   best?after=CURSOR&limit=N                                (each name's best once, by cursor)
//   openapi.json                                             (this API as an OpenAPI 3.1 text)
// Every entry carries its id and its player_key (the name's bytes as lower-case hex), which
// reaches its player whatever the stored bytes are.
// Texts are UTF-8 decoded from the stored CP932, dates ISO 8601 in the server's local time with
// its offset, ranks as the page shows them. Every answer is a JSON object; a refusal holds
// "error".
inline const std::string kApiDirectory = std::string(kRankingDirectory) + "api/v1/";
inline constexpr int64_t kMaxApiLimit = 100;
inline constexpr const char *kJsonType = "application/json";
inline constexpr int64_t kDefaultAround = 5;
inline constexpr int64_t kMaxAround = 50;

struct ApiQuery
{
    enum class Endpoint { Ranking, Player, Histogram, Search, Around, Best, OpenApi };
    Endpoint endpoint = Endpoint::Ranking;
    Period period = Period::All;
    int64_t offset = 0;
    int64_t limit = kMaxApiLimit;
    std::string name; // CP932, converted from the UTF-8 asked for
    // False when the name asked for has a character CP932 cannot hold: nobody registered it.
    bool nameStorable = true;
    std::optional<uint32_t> points;
    std::optional<int64_t> id; // around: the entry's
    int64_t before = kDefaultAround, after = kDefaultAround; // around: entries above and below
    std::optional<RankingKey> cursor; // ranking?after=, best?after=: the entries after this one
    int64_t skip = 0; // player: registrations newer than the ones answered
    int64_t registrations = static_cast<int64_t>(kMaxPlayerRegistrations); // player: at most
};

// endpoint: the path after kApiDirectory. A Rejection's status is 404 for an unknown endpoint.
Parsed<ApiQuery> ParseApiQuery(std::string_view endpoint, std::string_view query);

// What an answer of the API is before the router frames it.
struct ApiReply
{
    unsigned status = 200;
    std::string reason = "OK";
    std::string body; // JSON
};

// {"error": message} with the status and message as its reason phrase.
ApiReply ApiRefusal(unsigned status, std::string message);

// An ISO 8601 date and time in the local time zone with its offset: 2026-12-16T21:05:09.120+09:00.
std::string IsoLocalTime(int64_t unixMs);

// The bodies, apart from where their data comes from.
std::string RankingJson(const RankingSlice &slice, Period period, int64_t limit);
std::string CursorJson(const KeyedEntries &read, const ApiQuery &query);
std::string BestJson(const KeyedEntries &read, const ApiQuery &query);
std::string PlayerJson(const PlayerHistory &player);
std::string HistogramJson(const PointsHistogram &histogram, std::optional<uint32_t> points);
std::string SearchJson(const NameMatches &matches, const ApiQuery &query);
std::string AroundJson(const RankingService::Neighbours &around, const ApiQuery &query);

// A cursor of ranking?after=: an entry's ranking key as "POINTS.REGISTERED_MS.ID" ("2330.
// 1767500000000.123"), which names a place in the ranking order that a registration never moves.
std::string CursorOf(const StoredEntry &entry);
std::string CursorOf(const RankingKey &key);
std::optional<RankingKey> ParseCursor(std::string_view cursor);

// The key of a name for player?key=: its bytes as lower-case hex.
std::string PlayerKey(std::string_view cp932);
// The bytes of a key; nullopt for anything but pairs of hex digits.
std::optional<std::string> NameOfKey(std::string_view key);

// The OpenAPI 3.1 description of this API.
std::string_view OpenApiDescription();

class RankingApi
{
public:
    // Runs a read on the page threads; false when too many wait already.
    using Defer = std::function<bool(std::function<void()>)>;
    using Later = std::function<void(ApiReply)>;
    using Clock = std::function<std::time_t()>;

    // serverVersion goes into every entity tag (this build's unless a test gives another).
    explicit RankingApi(
        RankingService &service, Clock now = [] { return std::time(nullptr); },
        std::string serverVersion = kServerVersion);

    // The entity tag of the answer to query at target as the ranking stands now, from memory.
    std::string Tag(const ApiQuery &query, std::string_view target) const;

    // The answer, or nullopt when it comes through later from a read handed to defer.
    std::optional<ApiReply> Get(const ApiQuery &query, const Defer &defer, Later later);

private:
    RankingService &m_service;
    Clock m_now;
    std::string m_serverVersion;
};
