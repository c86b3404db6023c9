#include "service/ranking_service.h"

#include "base/log.h"
#include "model/period.h"
#include "model/ranking_order.h"

#include <algorithm>

namespace {

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

RankingService::RankingService(std::unique_ptr<Storage> storage, Options options)
    : m_storage(std::move(storage))
    , m_options(options)
    , m_copy(*m_storage)
    , m_watchdog([this](AnswerWatchdog::Clock::time_point now) {
        return std::min(RefuseLate(now), m_prober.RefuseLate(now));
    })
    , m_prober(*m_storage, m_watchdog, m_options.healthTimeout)
    , m_indexer(*m_storage, m_figures, m_options.indexSlice)
{
    m_copy.Reload();
    m_figures.Rebuild(*m_storage, std::time(nullptr));
    m_writer = std::thread([this] { WriterLoop(); });
    m_copy.StartPolling(m_options.pollInterval);
    // Apart from the poller, so that the copy of the top never waits for a build.
    m_indexer.Start(m_options.pollInterval,
                    // A connection that broke may have been one to a primary that is gone.
                    [this] { m_copy.MarkDoubtful(); });
    m_prober.Start();
    m_watchdog.Start();
}

RankingService::~RankingService()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    m_copy.RequestStop();
    m_indexer.RequestStop();
    m_prober.RequestStop();
    m_writer.join();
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
    auto reply = std::make_shared<Reply>();
    reply->done = std::move(done);
    {
        std::lock_guard lock(m_queueMutex);
        // Taken under the queue's lock, so registration times follow queue order and the ids,
        // and deadlines queue order too: the queue's front is always the first one due.
        reply->deadline = std::chrono::steady_clock::now() + m_options.registrationTimeout;
        m_watchdog.Watch(reply->deadline);
        m_queue.push_back({NewEntry {std::move(registration), NowMs()}, std::move(reply)});
    }
    m_queueChanged.notify_one();
}

void RankingService::CheckStorable(Done done)
{
    m_prober.Check(std::move(done));
}

EntryCounts RankingService::CountsFromCopy() const
{
    return m_copy.Counts();
}

AnswerWatchdog::Clock::time_point RankingService::RefuseLate(AnswerWatchdog::Clock::time_point now)
{
    using Clock = AnswerWatchdog::Clock;
    std::vector<std::shared_ptr<Reply>> late;
    Clock::time_point next;
    {
        std::lock_guard lock(m_queueMutex);
        // A waiting registration past its deadline leaves the queue: the writer must not store
        // what was refused.
        while (!m_queue.empty() && m_queue.front().reply->deadline <= now) {
            late.push_back(std::move(m_queue.front().reply));
            m_queue.pop_front();
        }
        // What is being committed may end either way; its answer cannot wait for that.
        next = AnswerWatchdog::CollectLate(m_storing, now, late,
                                           m_queue.empty() ? Clock::time_point::max()
                                                           : m_queue.front().reply->deadline);
    }
    std::size_t refused = 0;
    for (const auto &reply : late)
        refused += reply->Give(false);
    m_refusals.Refused(refused,
                       std::to_string(refused) + " registration(s) refused: not stored within "
                           + std::to_string(m_options.registrationTimeout.count()) + " ms");
    return next;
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

bool RankingService::Gather(std::vector<Pending> &batch, bool wait)
{
    std::unique_lock lock(m_queueMutex);
    if (wait)
        m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    while (!m_queue.empty() && batch.size() < m_options.maxBatch) {
        // In m_storing from the moment it leaves the queue, so the watchdog never loses sight
        // of it.
        m_storing.push_back(m_queue.front().reply);
        batch.push_back(std::move(m_queue.front()));
        m_queue.pop_front();
    }
    return !batch.empty();
}

void RankingService::WriterLoop()
{
    std::vector<Pending> batch;
    while (Gather(batch, true))
        Store(batch);
}

// Stores batch and answers every registration in it that is still waiting for its answer. While
// another process holds the database, the batch waits no longer than its oldest registration may;
// that one is refused, and the rest (with whatever arrived meanwhile) try again.
void RankingService::Store(std::vector<Pending> &batch)
{
    std::vector<NewEntry> entries;
    std::vector<int64_t> ids;
    const auto finish = [&] {
        batch.clear();
        std::lock_guard lock(m_queueMutex);
        m_storing.clear();
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::size_t late = 0;
        // Refused ones (by the watchdog, or here when it has not come round yet) are never
        // stored: only a commit already under way can store one after its refusal.
        std::erase_if(batch, [&](Pending &p) {
            if (p.reply->deadline > now && !p.reply->given)
                return false;
            late += p.reply->Give(false);
            return true;
        });
        m_refusals.Refused(late,
                           std::to_string(late)
                               + " registration(s) refused: the database stayed locked for "
                               + std::to_string(m_options.registrationTimeout.count()) + " ms");
        if (batch.empty())
            return finish();
        entries.clear();
        for (const Pending &p : batch)
            entries.push_back(p.entry);
        bool stored = false;
        std::string failure;
        try {
            // Registrations arrive in order, so the first has the least time left.
            m_storage->SetLockWait(
                std::chrono::ceil<std::chrono::milliseconds>(batch.front().reply->deadline - now));
            const auto started = std::chrono::steady_clock::now();
            // A registration refused while its batch waited for the lock (or for anything else
            // short of the commit itself) must not be stored: the batch is tried again without it.
            const uint64_t version = m_storage->InsertBatch(entries, ids, [&batch] {
                return std::none_of(batch.begin(), batch.end(),
                                    [](const Pending &p) { return p.reply->given.load(); });
            });
            stored = true;
            if (m_options.onCommit)
                m_options.onCommit(entries.size(), std::chrono::steady_clock::now() - started);
            // The new rows are in the copy before anybody hears "OK.".
            m_copy.Merge(version, entries, ids);
            m_figures.Add(version, entries, ids);
        } catch (const StorageBusy &) {
            Gather(batch, false);
            continue;
        } catch (const std::exception &e) {
            // Whether the batch is stored or not, the copy may now lack what the database holds,
            // or the reverse when the commit's end was never heard.
            m_copy.MarkDoubtful();
            if (!stored)
                failure = std::string("a registration was not stored: ") + e.what();
            else
                Log(Severity::Error, std::string("the ranking could not be re-read: ") + e.what());
        }
        std::size_t storedLate = 0, refused = 0;
        for (Pending &p : batch) {
            const bool given = p.reply->Give(stored);
            storedLate += !given && stored;
            refused += given && !stored;
        }
        if (stored)
            m_refusals.Stored();
        else
            m_refusals.Refused(refused, failure);
        if (storedLate)
            Log(Severity::Warning,
                std::to_string(storedLate)
                    + " registration(s) stored after they had been refused: the commit took over "
                    + std::to_string(m_options.registrationTimeout.count()) + " ms");
        return finish();
    }
}

void RankingService::RefusalLog::Refused(std::size_t count, const std::string &line)
{
    if (count == 0)
        return;
    std::lock_guard lock(m_mutex);
    if (!m_open) {
        m_open = true;
        m_refused = 0;
        m_since = std::chrono::steady_clock::now();
        Log(Severity::Warning, line);
    }
    m_refused += count;
}

void RankingService::RefusalLog::Stored()
{
    std::lock_guard lock(m_mutex);
    if (!m_open)
        return;
    m_open = false;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - m_since);
    Log(Severity::Info,
        "registrations are stored again, after " + std::to_string(m_refused) + " refused in "
            + std::to_string(took.count() / 1000) + "." + std::to_string(took.count() % 1000 / 100)
            + " s");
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
