#include "web/ranking_api.h"

#include "base/log.h"
#include "model/ranking_order.h"
#include "net/ranking_protocol.h"
#include "web/http_cache.h"
#include "web/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iconv.h>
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
    if (text.empty() || text.size() > 12 || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value > most)
        return std::nullopt;
    return value;
}

// The CP932 bytes of well-formed UTF-8; nullopt when a character has no CP932 form (nobody can
// have registered it).
std::optional<std::string> Utf8ToCp932(std::string_view utf8)
{
    const iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv has no CP932 converter");
    std::string out(utf8.size() * 2, '\0'); // a character is never longer in CP932
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *to = out.data();
    std::size_t outLeft = out.size();
    const bool whole = iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!whole)
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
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
    const auto refuse = [](unsigned status, std::string reason) {
        return Parsed<ApiQuery> {std::nullopt, Rejection {status, std::move(reason)}};
    };
    ApiQuery api;
    if (endpoint == "ranking")
        api.endpoint = ApiQuery::Endpoint::Ranking;
    else if (endpoint == "player")
        api.endpoint = ApiQuery::Endpoint::Player;
    else if (endpoint == "histogram")
        api.endpoint = ApiQuery::Endpoint::Histogram;
    else
        return refuse(404, "No such endpoint: ranking, player and histogram are served");
    auto fields = SplitQuery(query);
    if (!fields.value)
        return {std::nullopt, fields.rejection};
    bool named = false;
    for (const QueryField &field : *fields.value) {
        if (field.key == "period" && api.endpoint != ApiQuery::Endpoint::Player) {
            const auto known =
                std::find_if(std::begin(kPeriodKeys), std::end(kPeriodKeys),
                             [&](const PeriodKey &p) { return field.value == p.key; });
            if (known == std::end(kPeriodKeys))
                return refuse(400, "Period must be all, today, week or month");
            api.period = known->period;
        } else if (field.key == "offset" && api.endpoint == ApiQuery::Endpoint::Ranking) {
            const auto offset = Whole(field.value, 1'000'000'000);
            if (!offset)
                return refuse(400, "Offset must be a whole number from 0");
            api.offset = *offset;
        } else if (field.key == "limit" && api.endpoint == ApiQuery::Endpoint::Ranking) {
            const auto limit = Whole(field.value, kMaxApiLimit);
            if (!limit || *limit == 0)
                return refuse(
                    400, "Limit must be a whole number from 1 to " + std::to_string(kMaxApiLimit));
            api.limit = *limit;
        } else if (field.key == "points" && api.endpoint == ApiQuery::Endpoint::Histogram) {
            const auto points = Whole(field.value, kMaxPoints);
            if (!points)
                return refuse(
                    400, "Points must be a whole number from 0 to " + std::to_string(kMaxPoints));
            api.points = static_cast<uint32_t>(*points);
        } else if (field.key == "name" && api.endpoint == ApiQuery::Endpoint::Player) {
            if (!DecodeUtf8(field.value))
                return refuse(400, "A name must be UTF-8");
            const auto cp932 = Utf8ToCp932(field.value);
            api.nameStorable = cp932.has_value();
            api.name = cp932.value_or(std::string());
            if (api.name.size() > kMaxNameBytes)
                return refuse(
                    400, "A name is at most " + std::to_string(kMaxNameBytes) + " bytes in CP932");
            named = true;
        }
    }
    if (api.endpoint == ApiQuery::Endpoint::Player && !named)
        return refuse(400, "Missing name");
    return {std::move(api), {}};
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
    json.Key("entries");
    json.BeginArray();
    for (std::size_t i = 0; i < slice.entries.size(); ++i)
        WriteEntry(json, slice.entries[i], ranks[i]);
    json.EndArray();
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
    if (query.endpoint == Endpoint::Ranking && query.period == Period::All) {
        // The first thousand from the copy in memory, as the first pages are.
        if (const auto slice = m_service.SliceFromCopy(query.offset, query.limit))
            return ApiReply {200, "OK", RankingJson(*slice, query.period, query.limit)};
    }
    const std::time_t now = m_now();
    // Kept current in memory as registrations arrive: no database read.
    if (query.endpoint == Endpoint::Histogram)
        return ApiReply {200, "OK",
                         HistogramJson(m_service.Histogram(query.period, now), query.points)};
    if (query.endpoint == Endpoint::Player && !query.nameStorable)
        return ApiRefusal(404, "No registration under that name");
    auto shared = std::make_shared<Later>(std::move(later));
    const bool taken = defer([this, query, now, shared] {
        ApiReply reply;
        try {
            switch (query.endpoint) {
            case Endpoint::Ranking: {
                const RankingSlice slice = query.period == Period::All
                    ? m_service.Slice(query.offset, query.limit)
                    : m_service.PeriodSlice(query.period, now, query.offset, query.limit);
                reply.body = RankingJson(slice, query.period, query.limit);
                break;
            }
            case Endpoint::Player:
                if (const auto player = m_service.Player(query.name))
                    reply.body = PlayerJson(*player);
                else
                    reply = ApiRefusal(404, "No registration under that name");
                break;
            case Endpoint::Histogram:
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
