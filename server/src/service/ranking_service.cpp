#include "service/ranking_service.h"

#include "model/period.h"
#include "model/ranking_order.h"
#include "storage/storage.h"

#include <algorithm>

RankingService::RankingService(std::unique_ptr<Storage> storage, Options options)
    : m_storage(std::move(storage))
    , m_options(options)
    , m_copy(*m_storage)
    , m_watchdog([this](AnswerWatchdog::Clock::time_point now) {
        return std::min(m_writer.RefuseLate(now), m_prober.RefuseLate(now));
    })
    , m_writer(*m_storage, m_copy, m_figures, m_watchdog,
               {m_options.maxBatch, m_options.registrationTimeout, m_options.onCommit})
    , m_indexer(*m_storage, m_figures, m_options.indexSlice)
    , m_prober(*m_storage, m_watchdog, m_options.healthTimeout)
{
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
    m_writer.Join();
    m_copy.Join();
    m_indexer.Join();
    m_prober.Join();
    // Kept until here, so that what the writer still finished on the way out kept its deadlines.
    m_watchdog.Stop();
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

std::optional<PlayerHistory> RankingService::Player(std::string_view exactNameCp932)
{
    NamedEntries named = m_storage->Named(std::string(exactNameCp932));
    if (named.entries.empty())
        return std::nullopt;
    PlayerHistory player;
    player.name = exactNameCp932;
    player.version = named.version;
    player.count = static_cast<int64_t>(named.entries.size());
    player.best = *std::min_element(
        named.entries.begin(), named.entries.end(),
        [](const StoredEntry &a, const StoredEntry &b) { return RanksBefore(KeyOf(a), KeyOf(b)); });
    player.latest = named.entries.back();
    player.bestRank = m_figures.RankOf(player.best.registration.points);
    if (named.entries.size() > kMaxPlayerRegistrations)
        named.entries.erase(named.entries.begin(),
                            named.entries.end()
                                - static_cast<std::ptrdiff_t>(kMaxPlayerRegistrations));
    player.registrations = std::move(named.entries);
    return player;
}

RankingSlice RankingService::PeriodSlice(Period period, std::time_t now, int64_t offset,
                                         int64_t limit)
{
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
    return m_indexer.Current();
}
