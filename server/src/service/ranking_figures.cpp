#include "service/ranking_figures.h"

#include "model/period.h"
#include "storage/storage.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace {

std::size_t SlotOf(uint32_t points)
{
    return std::min<std::size_t>(points / kPointsStep, kPointsSlots - 1);
}

// A day is 23 to 25 hours long where clocks change, so 30 hours after a midnight is always in
// the next day.
constexpr int64_t kPastNextMidnightMs = 30LL * 3600 * 1000;

// Days kept beyond those a period needs, before the oldest go: a month and a week and some.
constexpr std::size_t kMaxDaysKept = 64;

} // namespace

int64_t LocalDayStart(int64_t ms)
{
    // Floor, not truncation, for the rare date before 1970.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
    std::tm day {};
    localtime_r(&seconds, &day);
    day.tm_hour = day.tm_min = day.tm_sec = 0;
    day.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&day)) * 1000;
}

Standing PointsHistogram::StandingOf(uint32_t points) const
{
    Standing standing;
    standing.total = total;
    standing.rank = 1;
    for (std::size_t i = 0; i < byPoints.size(); ++i)
        if (i * kPointsStep > points)
            standing.rank += byPoints[i];
    if (total > 0)
        standing.topPercent = std::min(
            100.0, 100.0 * static_cast<double>(standing.rank) / static_cast<double>(total));
    return standing;
}

void RankingFigures::Count(State &state, uint32_t points, int64_t registeredAtMs, int64_t id,
                           const std::string &name)
{
    const std::size_t slot = SlotOf(points);
    ++state.visible;
    ++state.all[slot];
    if (const int64_t day = LocalDayStart(registeredAtMs); day >= state.since) {
        auto [it, added] = state.days.try_emplace(day);
        ++it->second[slot];
        if (added && state.days.size() > kMaxDaysKept)
            state.days.erase(state.days.begin());
    }
    std::optional<RecordStep> &first = state.firsts[slot];
    if (!first || std::tie(registeredAtMs, id) < std::tie(first->registeredAtMs, first->id))
        first = RecordStep {registeredAtMs, points, id, name};
}

void RankingFigures::Rebuild(Storage &storage, std::time_t now)
{
    State state;
    state.since =
        std::min(PeriodRange(Period::Week, now).fromMs, PeriodRange(Period::Month, now).fromMs);
    // A day at a time up to today, and everything later (a clock ahead of ours) as tomorrow.
    std::vector<int64_t> bounds {state.since};
    const int64_t today = LocalDayStart(static_cast<int64_t>(now) * 1000);
    while (bounds.back() <= today)
        bounds.push_back(LocalDayStart(bounds.back() + kPastNextMidnightMs));
    bounds.push_back(INT64_MAX);
    const FiguresRead read = storage.ReadFigures(bounds);

    state.built = true;
    state.version = read.version;
    state.visible = read.visible;
    state.hidden = read.hidden;
    state.hiddenIdSum = read.hiddenIdSum;
    state.lastId = read.lastId;
    for (const PointsCount &c : read.all)
        state.all[SlotOf(c.points)] += c.count;
    for (std::size_t i = 0; i < read.periods.size(); ++i) {
        if (read.periods[i].empty())
            continue;
        Counts &day = state.days[bounds[i]];
        for (const PointsCount &c : read.periods[i])
            day[SlotOf(c.points)] += c.count;
    }
    for (const StoredEntry &e : read.firsts)
        state.firsts[SlotOf(e.registration.points)] =
            RecordStep {e.registeredAtMs, e.registration.points, e.id, e.registration.name};
    std::lock_guard lock(m_mutex);
    // Whatever a batch added meanwhile has a higher id: CatchUp reads it again from here.
    m_state = std::move(state);
}

void RankingFigures::CatchUp(Storage &storage, std::time_t now)
{
    uint64_t version;
    int64_t lastId;
    {
        std::lock_guard lock(m_mutex);
        if (!m_state.built)
            return Rebuild(storage, now);
        version = m_state.version;
        lastId = m_state.lastId;
    }
    if (storage.Version() == version)
        return;
    const FiguresAfter after = storage.EntriesAfterId(lastId, kMaxCatchUp);
    if (!after.more) {
        std::lock_guard lock(m_mutex);
        if (m_state.version != version)
            return; // a batch of ours came meanwhile; the next poll looks again
        State state = m_state;
        for (const StoredEntry &e : after.entries) {
            if (e.hidden) {
                ++state.hidden;
                state.hiddenIdSum += e.id;
            } else {
                Count(state, e.registration.points, e.registeredAtMs, e.id, e.registration.name);
            }
            state.lastId = std::max(state.lastId, e.id);
        }
        // New entries explain the change only when the counts come out as the database's: a
        // hide, a restore or a copy changes them in other ways, and a PostgreSQL id taken before
        // a higher one but committed after it is read by nobody here.
        if (state.visible == after.visible && state.hidden == after.hidden
            && state.hiddenIdSum == after.hiddenIdSum) {
            state.version = after.version;
            m_state = std::move(state);
            return;
        }
    }
    Rebuild(storage, now);
}

void RankingFigures::Add(uint64_t version, const std::vector<NewEntry> &entries,
                         const std::vector<int64_t> &ids)
{
    std::lock_guard lock(m_mutex);
    if (!m_state.built || m_state.version + 1 != version)
        return;
    for (std::size_t i = 0; i < entries.size() && i < ids.size(); ++i) {
        const Registration &r = entries[i].registration;
        Count(m_state, r.points, entries[i].registeredAtMs, ids[i], r.name);
        m_state.lastId = std::max(m_state.lastId, ids[i]);
    }
    m_state.version = version;
}

bool RankingFigures::Built() const
{
    std::lock_guard lock(m_mutex);
    return m_state.built;
}

uint64_t RankingFigures::Version() const
{
    std::lock_guard lock(m_mutex);
    return m_state.version;
}

PointsHistogram RankingFigures::Histogram(Period period, std::time_t now) const
{
    PointsHistogram histogram;
    histogram.period = period;
    histogram.byPoints.assign(kPointsSlots, 0);
    if (period != Period::All) {
        const TimeRange range = PeriodRange(period, now);
        histogram.fromMs = range.fromMs;
        histogram.toMs = range.toMs;
    }
    {
        std::lock_guard lock(m_mutex);
        histogram.version = m_state.version;
        if (period == Period::All) {
            std::copy(m_state.all.begin(), m_state.all.end(), histogram.byPoints.begin());
        } else {
            for (auto it = m_state.days.lower_bound(histogram.fromMs);
                 it != m_state.days.end() && it->first < histogram.toMs; ++it)
                for (std::size_t i = 0; i < kPointsSlots; ++i)
                    histogram.byPoints[i] += it->second[i];
        }
    }
    histogram.total =
        std::accumulate(histogram.byPoints.begin(), histogram.byPoints.end(), int64_t {0});
    for (uint32_t low = 0; low <= kMaxPoints; low += kBucketWidth) {
        PointsBucket bucket {low, std::min(low + kBucketWidth - kPointsStep, kMaxPoints), 0};
        for (uint32_t p = bucket.low; p <= bucket.high; p += kPointsStep)
            bucket.count += histogram.byPoints[SlotOf(p)];
        histogram.buckets.push_back(bucket);
    }
    return histogram;
}

std::vector<RecordStep> RankingFigures::Records() const
{
    std::vector<RecordStep> steps;
    std::lock_guard lock(m_mutex);
    // From the most points down, an entry is a record when it came before every entry with more
    // points: the top score was its points from then until the next step.
    const RecordStep *earliest = nullptr;
    for (std::size_t slot = kPointsSlots; slot-- > 0;) {
        const auto &first = m_state.firsts[slot];
        if (!first)
            continue;
        if (!earliest
            || std::tie(first->registeredAtMs, first->id)
                < std::tie(earliest->registeredAtMs, earliest->id)) {
            steps.push_back(*first);
            earliest = &*first;
        }
    }
    std::reverse(steps.begin(), steps.end());
    return steps;
}

int64_t RankingFigures::RankOf(uint32_t points) const
{
    std::lock_guard lock(m_mutex);
    int64_t rank = 1;
    for (std::size_t i = 0; i < kPointsSlots; ++i)
        if (i * kPointsStep > points)
            rank += m_state.all[i];
    return rank;
}
