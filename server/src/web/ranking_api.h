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
//   player?name=NAME                                         (the exact name, UTF-8)
//   histogram?period=...&points=N                           (points: where they would stand)
// Texts are UTF-8 decoded from the stored CP932, dates ISO 8601 in the server's local time with
// its offset, ranks as the page shows them. Every answer is a JSON object; a refusal holds
// "error".
inline const std::string kApiDirectory = std::string(kRankingDirectory) + "api/v1/";
inline constexpr int64_t kMaxApiLimit = 100;
inline constexpr const char *kJsonType = "application/json";

struct ApiQuery
{
    enum class Endpoint { Ranking, Player, Histogram };
    Endpoint endpoint = Endpoint::Ranking;
    Period period = Period::All;
    int64_t offset = 0;
    int64_t limit = kMaxApiLimit;
    std::string name; // CP932, converted from the UTF-8 asked for
    // False when the name asked for has a character CP932 cannot hold: nobody registered it.
    bool nameStorable = true;
    std::optional<uint32_t> points;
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
std::string PlayerJson(const PlayerHistory &player);
std::string HistogramJson(const PointsHistogram &histogram, std::optional<uint32_t> points);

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
