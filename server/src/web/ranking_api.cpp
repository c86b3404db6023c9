#include "web/ranking_api.h"

#include "base/log.h"
#include "model/ranking_order.h"
#include "net/ranking_protocol.h"
#include "web/http_cache.h"
#include "web/json_writer.h"
#include "web/query_text.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

struct PeriodKey
{
    Period period;
    std::string_view key;
};
constexpr PeriodKey kPeriodKeys[] = {{Period::All, "all"},
                                     {Period::Today, "today"},
                                     {Period::Week, "week"},
                                     {Period::Month, "month"}};

std::string_view KeyOf(Period period)
{
    for (const PeriodKey &p : kPeriodKeys)
        if (p.period == period)
            return p.key;
    return "all";
}

// A whole number written plainly, from 0 to most.
std::optional<int64_t> Whole(std::string_view text, int64_t most)
{
    int64_t value = 0;
    if (text.empty() || text.size() > 18 || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > most)
        return std::nullopt;
    return value;
}

const char *SexKey(int sex)
{
    switch (sex) {
    case 0:
        return "male";
    case 1:
        return "female";
    case 2:
        return "undisclosed";
    default:
        return nullptr;
    }
}

// What every entry shows, without its rank.
void WriteEntryFields(JsonWriter &json, const StoredEntry &entry)
{
    const Registration &r = entry.registration;
    json.Key("name");
    json.Cp932String(r.name);
    json.Key("points");
    json.Int(r.points);
    json.Key("percent");
    json.Int(r.percent);
    json.Key("age");
    json.Cp932String(r.age);
    json.Key("sex");
    if (const char *sex = SexKey(r.sex))
        json.String(sex);
    else
        json.Null();
    json.Key("comment");
    json.Cp932String(r.comment);
    json.Key("registered_at");
    json.String(IsoLocalTime(entry.registeredAtMs));
    json.Key("id");
    json.Int(entry.id);
    json.Key("player_key");
    json.String(PlayerKey(r.name));
}

void WriteEntry(JsonWriter &json, const StoredEntry &entry, std::optional<int64_t> rank)
{
    json.BeginObject();
    if (rank) {
        json.Key("rank");
        json.Int(*rank);
    }
    WriteEntryFields(json, entry);
    json.EndObject();
}

void WriteStanding(JsonWriter &json, const Standing &standing, uint32_t points)
{
    json.BeginObject();
    json.Key("points");
    json.Int(points);
    json.Key("rank");
    json.Int(standing.rank);
    json.Key("total");
    json.Int(standing.total);
    json.Key("top_percent");
    json.Number(standing.topPercent);
    json.EndObject();
}

} // namespace

Parsed<ApiQuery> ParseApiQuery(std::string_view endpoint, std::string_view query)
{
    using Endpoint = ApiQuery::Endpoint;
    const auto refuse = [](unsigned status, std::string reason) {
        return Parsed<ApiQuery> {std::nullopt, Rejection {status, std::move(reason)}};
    };
    ApiQuery api;
    if (endpoint == "ranking")
        api.endpoint = Endpoint::Ranking;
    else if (endpoint == "player")
        api.endpoint = Endpoint::Player;
    else if (endpoint == "histogram")
        api.endpoint = Endpoint::Histogram;
    else if (endpoint == "search")
        api.endpoint = Endpoint::Search;
    else if (endpoint == "around")
        api.endpoint = Endpoint::Around;
    else if (endpoint == "best")
        api.endpoint = Endpoint::Best;
    else if (endpoint == "openapi.json")
        api.endpoint = Endpoint::OpenApi;
    else
        return refuse(404,
                      "No such endpoint: ranking, player, histogram, search, around, best and "
                      "openapi.json are served");
    auto fields = SplitQuery(query);
    if (!fields.value)
        return {std::nullopt, fields.rejection};
    const bool paged = api.endpoint == Endpoint::Ranking || api.endpoint == Endpoint::Search;
    const bool limited = paged || api.endpoint == Endpoint::Best;
    const bool named = api.endpoint == Endpoint::Player || api.endpoint == Endpoint::Search;
    bool hasName = false;
    for (const QueryField &field : *fields.value) {
        if (field.key == "period"
            && (api.endpoint == Endpoint::Ranking || api.endpoint == Endpoint::Histogram
                || api.endpoint == Endpoint::Around)) {
            const auto known =
                std::find_if(std::begin(kPeriodKeys), std::end(kPeriodKeys),
                             [&](const PeriodKey &p) { return field.value == p.key; });
            if (known == std::end(kPeriodKeys))
                return refuse(400, "Period must be all, today, week or month");
            api.period = known->period;
        } else if (field.key == "offset" && paged) {
            const auto offset = Whole(field.value, 1'000'000'000);
            if (!offset)
                return refuse(400, "Offset must be a whole number from 0");
            api.offset = *offset;
        } else if (field.key == "limit" && limited) {
            const auto limit = Whole(field.value, kMaxApiLimit);
            if (!limit || *limit == 0)
                return refuse(
                    400, "Limit must be a whole number from 1 to " + std::to_string(kMaxApiLimit));
            api.limit = *limit;
        } else if (field.key == "after"
                   && (api.endpoint == Endpoint::Ranking || api.endpoint == Endpoint::Best)) {
            api.cursor = ParseCursor(field.value);
            if (!api.cursor)
                return refuse(400, "A cursor is POINTS.REGISTERED_MS.ID, as next gives it");
        } else if (field.key == "skip" && api.endpoint == Endpoint::Player) {
            const auto skip = Whole(field.value, 1'000'000'000);
            if (!skip)
                return refuse(400, "Skip must be a whole number from 0");
            api.skip = *skip;
        } else if (field.key == "limit" && api.endpoint == Endpoint::Player) {
            const auto limit = Whole(field.value, static_cast<int64_t>(kMaxPlayerRegistrations));
            if (!limit || *limit == 0)
                return refuse(400,
                              "Limit must be a whole number from 1 to "
                                  + std::to_string(kMaxPlayerRegistrations));
            api.registrations = *limit;
        } else if (field.key == "id" && api.endpoint == Endpoint::Around) {
            api.id = Whole(field.value, INT64_MAX / 2);
            if (!api.id)
                return refuse(400, "An id is a whole number from 0, as an entry's id gives it");
        } else if (field.key == "points"
                   && (api.endpoint == Endpoint::Histogram || api.endpoint == Endpoint::Around)) {
            const auto points = Whole(field.value, kMaxPoints);
            if (!points)
                return refuse(
                    400, "Points must be a whole number from 0 to " + std::to_string(kMaxPoints));
            api.points = static_cast<uint32_t>(*points);
        } else if ((field.key == "before" || field.key == "after")
                   && api.endpoint == Endpoint::Around) {
            const auto count = Whole(field.value, kMaxAround);
            if (!count)
                return refuse(400,
                              std::string(field.key) + " must be a whole number from 0 to "
                                  + std::to_string(kMaxAround));
            (field.key == "before" ? api.before : api.after) = *count;
        } else if (field.key == "name" && named) {
            if (hasName)
                return refuse(400, "Give a name or a key, not both");
            if (!DecodeUtf8(field.value))
                return refuse(400, "A name must be UTF-8");
            const auto cp932 = Utf8ToCp932(field.value);
            api.nameStorable = cp932.has_value();
            api.name = cp932.value_or(std::string());
            if (api.name.size() > kMaxNameBytes)
                return refuse(
                    400, "A name is at most " + std::to_string(kMaxNameBytes) + " bytes in CP932");
            hasName = true;
        } else if (field.key == "key" && api.endpoint == Endpoint::Player) {
            if (hasName)
                return refuse(400, "Give a name or a key, not both");
            const auto bytes = NameOfKey(field.value);
            if (!bytes || bytes->size() > kMaxNameBytes)
                return refuse(400,
                              "A key is the name's bytes in hex, at most "
                                  + std::to_string(kMaxNameBytes) + " of them");
            api.name = *bytes;
            hasName = true;
        }
    }
    if (named && !hasName)
        return refuse(400, "Missing name");
    if (api.endpoint == Endpoint::Ranking && api.cursor && api.offset != 0)
        return refuse(400, "Give a cursor or an offset, not both");
    if (api.endpoint == Endpoint::Search && api.nameStorable && api.name.empty())
        return refuse(400, "A name to search must not be empty");
    if (api.endpoint == Endpoint::Around && !api.points && !api.id)
        return refuse(400, "Missing points or id");
    if (api.endpoint == Endpoint::Around && api.points && api.id)
        return refuse(400, "Give points or an id, not both");
    return {std::move(api), {}};
}

std::string CursorOf(const RankingKey &key)
{
    return std::to_string(key.points) + "." + std::to_string(key.registeredAtMs) + "."
        + std::to_string(key.id);
}

std::string CursorOf(const StoredEntry &entry)
{
    return CursorOf(KeyOf(entry));
}

std::optional<RankingKey> ParseCursor(std::string_view cursor)
{
    const std::size_t first = cursor.find('.');
    const std::size_t second =
        first == std::string_view::npos ? first : cursor.find('.', first + 1);
    if (second == std::string_view::npos)
        return std::nullopt;
    const auto points = Whole(cursor.substr(0, first), kMaxPoints);
    const auto at = Whole(cursor.substr(first + 1, second - first - 1), INT64_MAX / 2);
    const auto id = Whole(cursor.substr(second + 1), INT64_MAX / 2);
    if (!points || !at || !id)
        return std::nullopt;
    return RankingKey {static_cast<uint32_t>(*points), *at, *id};
}

std::string PlayerKey(std::string_view cp932)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string key;
    key.reserve(cp932.size() * 2);
    for (const char c : cp932) {
        key += kDigits[static_cast<unsigned char>(c) >> 4];
        key += kDigits[static_cast<unsigned char>(c) & 0xF];
    }
    return key;
}

std::optional<std::string> NameOfKey(std::string_view key)
{
    if (key.size() % 2)
        return std::nullopt;
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    for (std::size_t i = 0; i < key.size(); i += 2) {
        const int high = digit(key[i]), low = digit(key[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

ApiReply ApiRefusal(unsigned status, std::string message)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("error");
    json.String(message);
    json.EndObject();
    return ApiReply {status, std::move(message), json.Take()};
}

std::string IsoLocalTime(int64_t unixMs)
{
    // Floor division, so a time before 1970 keeps its milliseconds positive.
    int64_t seconds = unixMs / 1000;
    int64_t ms = unixMs % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const auto time = static_cast<std::time_t>(seconds);
    std::tm local {};
    localtime_r(&time, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    const long offset = local.tm_gmtoff / 60;
    const long absolute = offset < 0 ? -offset : offset;
    char out[64];
    std::snprintf(out, sizeof out, "%s.%03d%c%02ld:%02ld", date, static_cast<int>(ms),
                  offset < 0 ? '-' : '+', absolute / 60, absolute % 60);
    return out;
}

namespace {

// key: an array of entries with their ranks (ranks[i] is that of entries[i]).
void WriteRankedEntries(JsonWriter &json, const char *key, const std::vector<StoredEntry> &entries,
                        const std::vector<int64_t> &ranks)
{
    json.Key(key);
    json.BeginArray();
    for (std::size_t i = 0; i < entries.size(); ++i)
        WriteEntry(json, entries[i], ranks[i]);
    json.EndArray();
}

// "next": where to go on from by cursor, the last entry's key; null once a read came back short
// of limit, as the end of the view is reached.
void WriteNext(JsonWriter &json, const std::vector<StoredEntry> &entries, int64_t limit)
{
    json.Key("next");
    if (static_cast<int64_t>(entries.size()) == limit)
        json.String(CursorOf(entries.back()));
    else
        json.Null();
}

} // namespace

std::string RankingJson(const RankingSlice &slice, Period period, int64_t limit)
{
    const std::vector<int64_t> ranks = RanksOf(slice);
    JsonWriter json;
    json.BeginObject();
    json.Key("period");
    json.String(KeyOf(period));
    json.Key("total");
    json.Int(slice.visible);
    json.Key("offset");
    json.Int(slice.offset);
    json.Key("limit");
    json.Int(limit);
    WriteRankedEntries(json, "entries", slice.entries, ranks);
    WriteNext(json, slice.entries, limit);
    json.EndObject();
    return json.Take();
}

std::string BestJson(const KeyedEntries &read, const ApiQuery &query)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("limit");
    json.Int(query.limit);
    json.Key("after");
    if (query.cursor)
        json.String(CursorOf(*query.cursor));
    else
        json.Null();
    WriteRankedEntries(json, "entries", read.entries, read.ranks);
    WriteNext(json, read.entries, query.limit);
    json.EndObject();
    return json.Take();
}

std::string CursorJson(const KeyedEntries &read, const ApiQuery &query)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("period");
    json.String(KeyOf(query.period));
    json.Key("total");
    json.Int(read.visible);
    json.Key("limit");
    json.Int(query.limit);
    json.Key("after");
    json.String(CursorOf(*query.cursor));
    WriteRankedEntries(json, "entries", read.entries, read.ranks);
    WriteNext(json, read.entries, query.limit);
    json.EndObject();
    return json.Take();
}

std::string PlayerJson(const PlayerHistory &player)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("name");
    json.Cp932String(player.name);
    json.Key("count");
    json.Int(player.count);
    json.Key("newer");
    json.Int(player.skippedNewest);
    json.Key("older");
    json.Int(player.count - player.skippedNewest
             - static_cast<int64_t>(player.registrations.size()));
    json.Key("best");
    WriteEntry(json, player.best, player.bestRank);
    json.Key("latest");
    WriteEntry(json, player.latest, std::nullopt);
    json.Key("registrations");
    json.BeginArray();
    for (const StoredEntry &entry : player.registrations)
        WriteEntry(json, entry, std::nullopt);
    json.EndArray();
    json.EndObject();
    return json.Take();
}

std::string HistogramJson(const PointsHistogram &histogram, std::optional<uint32_t> points)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("period");
    json.String(KeyOf(histogram.period));
    json.Key("from");
    if (histogram.period == Period::All)
        json.Null();
    else
        json.String(IsoLocalTime(histogram.fromMs));
    json.Key("to");
    if (histogram.period == Period::All)
        json.Null();
    else
        json.String(IsoLocalTime(histogram.toMs));
    json.Key("total");
    json.Int(histogram.total);
    json.Key("buckets");
    json.BeginArray();
    for (const PointsBucket &bucket : histogram.buckets) {
        json.BeginObject();
        json.Key("low");
        json.Int(bucket.low);
        json.Key("high");
        json.Int(bucket.high);
        json.Key("count");
        json.Int(bucket.count);
        json.EndObject();
    }
    json.EndArray();
    if (points) {
        json.Key("standing");
        WriteStanding(json, histogram.StandingOf(*points), *points);
    }
    json.EndObject();
    return json.Take();
}

std::string SearchJson(const NameMatches &matches, const ApiQuery &query)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("name");
    json.Cp932String(query.name);
    json.Key("total");
    json.Int(matches.total);
    json.Key("offset");
    json.Int(query.offset);
    json.Key("limit");
    json.Int(query.limit);
    WriteRankedEntries(json, "entries", matches.entries, matches.ranks);
    json.EndObject();
    return json.Take();
}

std::string AroundJson(const RankingService::Neighbours &around, const ApiQuery &query)
{
    JsonWriter json;
    json.BeginObject();
    json.Key("period");
    json.String(KeyOf(query.period));
    json.Key("points");
    json.Int(around.entry ? around.entry->registration.points : *query.points);
    json.Key("rank");
    json.Int(around.standing.rank);
    json.Key("total");
    json.Int(around.standing.total);
    json.Key("top_percent");
    json.Number(around.standing.topPercent);
    if (around.entry) {
        json.Key("entry");
        WriteEntry(json, *around.entry, around.standing.rank);
    }
    WriteRankedEntries(json, "above", around.above.entries, around.above.ranks);
    WriteRankedEntries(json, "below", around.below.entries, around.below.ranks);
    json.EndObject();
    return json.Take();
}

RankingApi::RankingApi(RankingService &service, Clock now, std::string serverVersion)
    : m_service(service)
    , m_now(std::move(now))
    , m_serverVersion(std::move(serverVersion))
{
}

std::string RankingApi::Tag(const ApiQuery &query, std::string_view target) const
{
    // The copy's counter: a read of the database may already see a later one, so an answer is
    // never older than its tag says.
    const uint64_t version = m_service.SliceFromCopy(0, 0)->version;
    return EntityTag(version, target, PeriodStartMs(query.period, m_now()), m_serverVersion);
}

std::optional<ApiReply> RankingApi::Get(const ApiQuery &query, const Defer &defer, Later later)
{
    using Endpoint = ApiQuery::Endpoint;
    if (query.endpoint == Endpoint::Ranking && query.period == Period::All && !query.cursor) {
        // The first thousand from the copy in memory, as the first pages are.
        if (const auto slice = m_service.SliceFromCopy(query.offset, query.limit))
            return ApiReply {200, "OK", RankingJson(*slice, query.period, query.limit)};
    }
    const std::time_t now = m_now();
    if (query.endpoint == Endpoint::OpenApi)
        return ApiReply {200, "OK", std::string(OpenApiDescription())};
    // Kept current in memory as registrations arrive: no database read.
    if (query.endpoint == Endpoint::Histogram)
        return ApiReply {200, "OK",
                         HistogramJson(m_service.Histogram(query.period, now), query.points)};
    if (query.endpoint == Endpoint::Player && !query.nameStorable)
        return ApiRefusal(404, "No registration under that name");
    if (query.endpoint == Endpoint::Search && !query.nameStorable)
        return ApiReply {200, "OK", SearchJson(NameMatches {}, query)};
    auto shared = std::make_shared<Later>(std::move(later));
    const bool taken = defer([this, query, now, shared] {
        ApiReply reply;
        try {
            switch (query.endpoint) {
            case Endpoint::Ranking: {
                if (query.cursor) {
                    reply.body = CursorJson(
                        m_service.After(query.period, now, *query.cursor, query.limit), query);
                    break;
                }
                const RankingSlice slice = query.period == Period::All
                    ? m_service.Slice(query.offset, query.limit)
                    : m_service.PeriodSlice(query.period, now, query.offset, query.limit);
                reply.body = RankingJson(slice, query.period, query.limit);
                break;
            }
            case Endpoint::Player:
                if (const auto player = m_service.Player(
                        query.name, query.skip, static_cast<std::size_t>(query.registrations)))
                    reply.body = PlayerJson(*player);
                else
                    reply = ApiRefusal(404, "No registration under that name");
                break;
            case Endpoint::Search:
                reply.body =
                    SearchJson(m_service.FindByName(query.name, query.offset, query.limit), query);
                break;
            case Endpoint::Around:
                if (query.points) {
                    reply.body = AroundJson(m_service.AroundPoints(query.period, now, *query.points,
                                                                   query.before, query.after),
                                            query);
                } else if (const auto around = m_service.AroundEntry(query.period, now, *query.id,
                                                                     query.before, query.after)) {
                    reply.body = AroundJson(*around, query);
                } else {
                    reply = ApiRefusal(404,
                                       query.period == Period::All
                                           ? "No entry with that id"
                                           : "No entry with that id in that period");
                }
                break;
            case Endpoint::Best:
                reply.body = BestJson(m_service.BestOfEach(query.cursor, query.limit), query);
                break;
            case Endpoint::Histogram:
            case Endpoint::OpenApi:
                break; // answered above
            }
        } catch (const std::exception &e) {
            Log(Severity::Error, std::string("the ranking API failed: ") + e.what());
            reply = ApiRefusal(503, "The ranking cannot be read now, try again later");
        }
        (*shared)(std::move(reply));
    });
    if (!taken)
        return ApiRefusal(503, "Too many page requests, try again later");
    return std::nullopt;
}
