/*
 * Answers ranking queries by joining storage, which finds the entries by seek, with the in-memory
 * figures, which give their ranks. Registrations, storability checks and name searches are handed
 * to the units that own them. A query within a period takes one histogram first and uses it for
 * the time bounds, the ranks and the total, so that all three belong to the same moment.
 */
#include "service/ranking_service.h"

#include <limits>

#include "model/period.h"
#include "model/ranking_order.h"
#include "storage/storage.h"

#include <algorithm>

// Members are built in the order the header declares them: m_storage comes first because the units
// take references to it, and is therefore destroyed last.
RankingService::RankingService(std::unique_ptr<Storage> storage, Options options)
    : m_storage(std::move(storage))
    , m_options(options)
    , m_copy(*m_storage)
    , m_watchdog([this](AnswerWatchdog::Clock::time_point now) {
        // The writer and the prober are built after the watchdog, so they are reached through this
        // at the time of the call. The earlier of their two times is returned, so that neither is
        // overslept.
        return std::min(m_writer.RefuseLate(now), m_prober.RefuseLate(now));
    })
    , m_writer(*m_storage, m_copy, m_figures, m_watchdog,
               {m_options.maxBatch, m_options.registrationTimeout, m_options.onCommit})
    , m_indexer(*m_storage, m_figures, m_options.indexSlice)
    , m_prober(*m_storage, m_watchdog, m_options.healthTimeout)
{
    // The copy and the figures are filled before any thread starts: RankingFigures::Add ignores a
    // batch while the figures are not built, and an exception from either read leaves no thread
    // running.
    m_copy.Reload();
    m_figures.Rebuild(*m_storage, std::time(nullptr));
    m_writer.Start();
    m_copy.StartPolling(m_options.pollInterval);
    // Apart from the poller, so that the copy of the top never waits for a build.
    m_indexer.Start(m_options.pollInterval,
                    // A connection that broke may have been one to a primary that is gone.
                    [this] { m_copy.MarkDoubtful(); });
    m_prober.Start();
    m_watchdog.Start();
}

RankingService::RankingService(const StorageOpener &openStorage, Options options)
    : RankingService(openStorage(), std::move(options))
{
}

RankingService::~RankingService()
{
    // Told all at once, so that the stop takes as long as the slowest, not all of them in turn.
    m_writer.RequestStop();
    m_copy.RequestStop();
    m_indexer.RequestStop();
    m_prober.RequestStop();
    // Every thread has to end before the members go, since the writer works on m_copy, m_figures
    // and m_watchdog.
    m_writer.Join();
    m_copy.Join();
    m_indexer.Join();
    m_prober.Join();
    // Kept until here, so that what the writer still finished on the way out kept its deadlines.
    m_watchdog.Stop();
    // With the prober joined and the watchdog stopped, no other thread of the service is answering
    // checks at the same time.
    m_prober.RefuseWaiting();
}

std::string RankingService::RowBody(int index) const
{
    return m_copy.RowBody(index);
}

void RankingService::Register(Registration registration, Done done)
{
    m_writer.Register(std::move(registration), std::move(done));
}

void RankingService::CheckStorable(Done done)
{
    m_prober.Check(std::move(done));
}

EntryCounts RankingService::CountsFromCopy() const
{
    return m_copy.Counts();
}

std::optional<RankingSlice> RankingService::SliceFromCopy(int64_t offset, int64_t limit) const
{
    return m_copy.SliceFromCopy(offset, limit);
}

RankingSlice RankingService::Slice(int64_t offset, int64_t limit)
{
    return m_copy.Slice(offset, limit);
}

PointsHistogram RankingService::Histogram(Period period) const
{
    return Histogram(period, std::time(nullptr));
}

PointsHistogram RankingService::Histogram(Period period, std::time_t now) const
{
    return m_figures.Histogram(period, now);
}

std::vector<RecordStep> RankingService::Records() const
{
    return m_figures.Records();
}

namespace {

// Before any registration at points: a key that sorts ahead of every entry with those points.
RankingKey AheadOf(uint32_t points)
{
    // Among equal points the earlier registration ranks higher, then the lower id, so the smallest
    // time and id come first. With 300 points, a seek after this key begins at the first entry
    // with 300, and a seek before it finds only entries with more.
    return {points, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()};
}

} // namespace

KeyedEntries RankingService::Ranked(std::vector<StoredEntry> entries) const
{
    KeyedEntries read;
    const EntryCounts counts = m_copy.Counts();
    // The copy's total includes hidden entries: 10 in all with 3 hidden leaves 7.
    read.visible = counts.total - counts.hidden;
    read.entries = std::move(entries);
    // A rank is one more than the number of visible entries with more points, so ties share it:
    // 900, 800, 800, 700 rank 1, 2, 2, 4. ranks[i] belongs to entries[i].
    for (const StoredEntry &e : read.entries)
        read.ranks.push_back(m_figures.RankOf(e.registration.points));
    return read;
}

KeyedEntries RankingService::Ranked(std::vector<StoredEntry> entries,
                                    const PointsHistogram &histogram)
{
    KeyedEntries read;
    read.visible = histogram.total;
    read.entries = std::move(entries);
    for (const StoredEntry &e : read.entries)
        read.ranks.push_back(histogram.StandingOf(e.registration.points).rank);
    return read;
}

std::vector<StoredEntry> RankingService::SeekAfter(const PointsHistogram &histogram,
                                                   const RankingKey &key, bool inclusive,
                                                   int64_t limit)
{
    // A histogram of all time has no bounds filled in, so the period decides which read to use.
    if (histogram.period == Period::All)
        return m_storage->RankedAfter(key, inclusive, limit);
    return m_storage->RankedWithinAfter(histogram.fromMs, histogram.toMs, key, inclusive, limit,
                                        histogram.total);
}

std::vector<StoredEntry> RankingService::SeekBefore(const PointsHistogram &histogram,
                                                    const RankingKey &key, int64_t limit)
{
    if (histogram.period == Period::All)
        return m_storage->RankedBefore(key, limit);
    return m_storage->RankedWithinBefore(histogram.fromMs, histogram.toMs, key, limit,
                                         histogram.total);
}

KeyedEntries RankingService::After(const RankingKey &key, int64_t limit)
{
    return Ranked(m_storage->RankedAfter(key, false, limit));
}

KeyedEntries RankingService::After(Period period, std::time_t now, const RankingKey &key,
                                   int64_t limit)
{
    if (period == Period::All)
        return After(key, limit);
    const PointsHistogram histogram = m_figures.Histogram(period, now);
    return Ranked(SeekAfter(histogram, key, false, limit), histogram);
}

// Ranks count entries, not names: when one name holds 900 and 800 and another 700, the answer has
// ranks 1 and 3.
KeyedEntries RankingService::BestOfEach(const std::optional<RankingKey> &after, int64_t limit)
{
    return Ranked(m_storage->BestOfEach(after, limit));
}

// A side asked for no entries costs no read and stays empty, its visible count unset; the callers
// fill in standing, which carries the total.
RankingService::Neighbours RankingService::Around(const PointsHistogram &histogram,
                                                  const RankingKey &key, bool inclusive,
                                                  int64_t before, int64_t after)
{
    Neighbours around;
    if (after > 0)
        around.below = Ranked(SeekAfter(histogram, key, inclusive, after), histogram);
    if (before > 0)
        around.above = Ranked(SeekBefore(histogram, key, before), histogram);
    return around;
}

RankingService::Neighbours RankingService::AroundPoints(Period period, std::time_t now,
                                                        uint32_t points, int64_t before,
                                                        int64_t after)
{
    const PointsHistogram histogram = m_figures.Histogram(period, now);
    Neighbours around = Around(histogram, AheadOf(points), false, before, after);
    // Points that nobody has get a standing too: 700 against entries of 900 and 800 is rank 3 with
    // a total of 2, and topPercent is capped at 100.
    around.standing = histogram.StandingOf(points);
    return around;
}

std::optional<RankingService::Neighbours> RankingService::AroundEntry(Period period,
                                                                      std::time_t now, int64_t id,
                                                                      int64_t before, int64_t after)
{
    std::vector<StoredEntry> found = m_storage->VisibleByIds({id});
    if (found.empty())
        return std::nullopt;
    const PointsHistogram histogram = m_figures.Histogram(period, now);
    const StoredEntry &entry = found.front();
    // The range is half-open: an entry registered exactly at toMs belongs to the next period.
    if (period != Period::All
        && (entry.registeredAtMs < histogram.fromMs || entry.registeredAtMs >= histogram.toMs))
        return std::nullopt;
    // Below: after the entry itself, which is answered apart.
    Neighbours around = Around(histogram, KeyOf(entry), false, before, after);
    around.standing = histogram.StandingOf(entry.registration.points);
    // Moved out last, because entry refers into found and is read until here.
    around.entry = std::move(found.front());
    return around;
}

std::optional<PlayerHistory> RankingService::Player(std::string_view exactNameCp932,
                                                    int64_t skipNewest, std::size_t count)
{
    NamedEntries named = m_storage->Named(std::string(exactNameCp932));
    if (named.entries.empty())
        return std::nullopt;
    PlayerHistory player;
    player.name = exactNameCp932;
    player.version = named.version;
    player.count = static_cast<int64_t>(named.entries.size());
    // RanksBefore serves as less-than, so the minimum is the entry that ranks highest.
    player.best = *std::min_element(
        named.entries.begin(), named.entries.end(),
        [](const StoredEntry &a, const StoredEntry &b) { return RanksBefore(KeyOf(a), KeyOf(b)); });
    // Relies on Named returning the oldest first, as the window below does.
    player.latest = named.entries.back();
    player.bestRank = m_figures.RankOf(player.best.registration.points);
    // The window of count ending skipNewest before the newest.
    const auto size = static_cast<int64_t>(named.entries.size());
    // With 10 entries, skipNewest 3 and count 4, end is 7 and begin 3, which keeps entries 3 to 6.
    // A skipNewest of 12 gives end 0 and an empty window with skippedNewest 10; a negative one
    // counts as 0.
    const int64_t end = std::max<int64_t>(0, size - std::max<int64_t>(0, skipNewest));
    const int64_t begin =
        end - static_cast<int64_t>(std::min(count, static_cast<std::size_t>(end)));
    player.skippedNewest = size - end;
    // The tail goes first: erasing the front would shift the entries that end counts to.
    named.entries.erase(named.entries.begin() + end, named.entries.end());
    named.entries.erase(named.entries.begin(), named.entries.begin() + begin);
    player.registrations = std::move(named.entries);
    return player;
}

RankingSlice RankingService::PeriodSlice(Period period, std::time_t now, int64_t offset,
                                         int64_t limit)
{
    // Needs only the bounds, so it does not touch the figures.
    const TimeRange range = PeriodRange(period, now);
    return m_storage->RankedWithin(range.fromMs, range.toMs, offset, limit);
}

std::function<void()> RankingService::Interrupter()
{
    return m_storage->Interrupter();
}

NameMatches RankingService::FindByName(const std::string &part, int64_t offset, int64_t limit)
{
    return m_indexer.Find(part, offset, limit);
}

std::shared_ptr<const NameIndex> RankingService::CurrentNameIndex()
{
    // The shared pointer keeps the caller's index alive when a rebuild puts another in its place.
    return m_indexer.Current();
}
