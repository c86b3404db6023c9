#include "ranking_service.h"

#include "log.h"
#include "ranking_order.h"

#include <algorithm>

namespace {

constexpr std::size_t kTopSize = kMaxRowIndex + 1;
// Deep pages whose ends are kept for seeks: as many as people browse at once, give or take.
constexpr std::size_t kMaxSlicesKept = 64;

RankingKey KeyOf(const StoredEntry &e)
{
    return {e.registration.points, e.registeredAtMs, e.id};
}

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
    , m_snapshot(std::make_shared<Snapshot>())
{
    Reload();
    m_writer = std::thread([this] { WriterLoop(); });
    m_poller = std::thread([this] {
        PollLoop([this] {
            if (m_storage->Version() != Current()->version)
                Reload();
        });
    });
    // Apart from the poller, so that the copy of the top never waits for a build.
    m_indexer = std::thread([this] { PollLoop([this] { RefreshIndex(); }); });
}

RankingService::~RankingService()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_queueChanged.notify_all();
    m_stopChanged.notify_all();
    m_writer.join();
    m_poller.join();
    m_indexer.join();
}

std::string RankingService::RowBody(int index) const
{
    const auto snapshot = Current();
    if (index < 0 || static_cast<std::size_t>(index) >= snapshot->bodies->size())
        return {};
    return (*snapshot->bodies)[index];
}

void RankingService::Register(Registration registration, Done done)
{
    {
        std::lock_guard lock(m_queueMutex);
        // Taken under the queue's lock, so registration times follow queue order and the ids.
        m_queue.push_back({NewEntry {std::move(registration), NowMs()}, std::move(done),
                           std::chrono::steady_clock::now() + m_options.registrationTimeout});
    }
    m_queueChanged.notify_one();
}

std::optional<RankingSlice> RankingService::SliceFromCopy(int64_t offset, int64_t limit) const
{
    const auto snapshot = Current();
    const std::vector<TopEntry> &top = *snapshot->entries;
    const auto size = static_cast<int64_t>(top.size());
    // The copy holds the first entries of the ranking, or all of them when there are fewer.
    if (offset < 0 || limit < 0 || (offset + limit > size && size < snapshot->visible))
        return std::nullopt;
    RankingSlice slice;
    slice.version = snapshot->version;
    slice.visible = snapshot->visible;
    slice.offset = offset;
    if (offset < size) {
        slice.entries.assign(top.begin() + offset, top.begin() + std::min(size, offset + limit));
        // Every entry with more points lies before the first one, inside the copy.
        int64_t first = offset;
        while (first > 0 && top[first - 1].registration.points == top[offset].registration.points)
            --first;
        slice.aboveFirst = first;
    }
    return slice;
}

RankingSlice RankingService::Slice(int64_t offset, int64_t limit)
{
    struct Seek
    {
        RankingKey start;
        bool inclusive;
        uint64_t version;
    };
    std::optional<Seek> seek;
    {
        std::lock_guard lock(m_slicesMutex);
        for (auto it = m_slices.rbegin(); it != m_slices.rend() && !seek; ++it) {
            if (it->offset == offset)
                seek = Seek {it->first, true, it->version};
            else if (it->offset + it->count == offset)
                seek = Seek {it->last, false, it->version};
        }
    }
    if (const auto snapshot = Current();
        !seek && offset > 0 && offset <= static_cast<int64_t>(snapshot->entries->size())) {
        seek = Seek {KeyOf((*snapshot->entries)[offset - 1]), false, snapshot->version};
    }
    std::optional<RankingSlice> slice;
    if (seek)
        slice = m_storage->RankedFrom(seek->start, seek->inclusive, offset, limit, seek->version);
    if (!slice)
        slice = m_storage->Ranked(offset, limit);
    if (!slice->entries.empty()) {
        std::lock_guard lock(m_slicesMutex);
        // A newer version makes every key of an older one useless: their offsets may have moved.
        std::erase_if(m_slices, [&](const SliceEnds &e) {
            return e.version != slice->version || e.offset == offset;
        });
        m_slices.push_back({slice->version, offset, static_cast<int64_t>(slice->entries.size()),
                            KeyOf(slice->entries.front()), KeyOf(slice->entries.back())});
        if (m_slices.size() > kMaxSlicesKept)
            m_slices.pop_front();
    }
    return std::move(*slice);
}

std::shared_ptr<const RankingService::Snapshot>
RankingService::Render(uint64_t version, int64_t visible, std::vector<TopEntry> entries)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->version = version;
    snapshot->visible = visible;
    const auto ranks =
        AssignRanks(entries, 0, 0, [](const TopEntry &e) { return e.registration.points; });
    auto bodies = std::make_shared<std::vector<std::string>>();
    bodies->reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string body = std::to_string(ranks[i]);
        body += '\t';
        body += entries[i].registration.name;
        body += '\t';
        body += std::to_string(entries[i].registration.points);
        bodies->push_back(std::move(body));
    }
    snapshot->bodies = std::move(bodies);
    snapshot->entries = std::make_shared<std::vector<TopEntry>>(std::move(entries));
    return snapshot;
}

void RankingService::Reload()
{
    std::lock_guard update(m_updateMutex);
    RankingSlice slice = m_storage->Ranked(0, kTopSize);
    if (slice.version < Current()->version)
        return; // a merge got further meanwhile
    Publish(Render(slice.version, slice.visible, std::move(slice.entries)));
}

void RankingService::Merge(uint64_t version, const std::vector<NewEntry> &added,
                           const std::vector<int64_t> &ids)
{
    {
        std::lock_guard update(m_updateMutex);
        const auto current = Current();
        if (current->version >= version)
            return; // a reload already saw this batch
        if (current->version + 1 == version) {
            // Nobody else changed anything since the copy was made: fold the batch in.
            const std::vector<TopEntry> &top = *current->entries;
            // With the top full, entries that rank after its last one change no row.
            bool topUnchanged = top.size() == kTopSize;
            for (std::size_t i = 0; topUnchanged && i < added.size(); ++i)
                topUnchanged = RanksBefore(
                    top.back().registration.points, top.back().registeredAtMs, top.back().id,
                    added[i].registration.points, added[i].registeredAtMs, ids[i]);
            if (topUnchanged) {
                auto same = std::make_shared<Snapshot>(*current);
                same->version = version;
                same->visible += static_cast<int64_t>(added.size());
                Publish(std::move(same));
                return;
            }
            std::vector<TopEntry> entries = top;
            for (std::size_t i = 0; i < added.size(); ++i)
                entries.push_back({ids[i], added[i].registration, added[i].registeredAtMs, false});
            std::stable_sort(entries.begin(), entries.end(),
                             [](const TopEntry &a, const TopEntry &b) {
                                 return RanksBefore(a.registration.points, a.registeredAtMs, a.id,
                                                    b.registration.points, b.registeredAtMs, b.id);
                             });
            if (entries.size() > kTopSize)
                entries.resize(kTopSize);
            Publish(Render(version, current->visible + static_cast<int64_t>(added.size()),
                           std::move(entries)));
            return;
        }
    }
    Reload();
}

std::shared_ptr<const RankingService::Snapshot> RankingService::Current() const
{
    std::lock_guard lock(m_snapshotMutex);
    return m_snapshot;
}

void RankingService::Publish(std::shared_ptr<const Snapshot> snapshot)
{
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot = std::move(snapshot);
}

bool RankingService::Gather(std::vector<Pending> &batch, bool wait)
{
    std::unique_lock lock(m_queueMutex);
    if (wait)
        m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    while (!m_queue.empty() && batch.size() < m_options.maxBatch) {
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

// Stores batch and answers every registration in it. While another process holds the database,
// the batch waits no longer than its oldest registration may; that one is refused, and the rest
// (with whatever arrived meanwhile) try again.
void RankingService::Store(std::vector<Pending> &batch)
{
    std::vector<NewEntry> entries;
    std::vector<int64_t> ids;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        std::size_t late = 0;
        for (Pending &p : batch)
            if (p.deadline <= now) {
                p.done(false);
                ++late;
            }
        if (late) {
            Log(Severity::Warning,
                std::to_string(late) + " registration(s) refused: the "
                    + "database stayed locked for "
                    + std::to_string(m_options.registrationTimeout.count()) + " ms");
            std::erase_if(batch, [now](const Pending &p) { return p.deadline <= now; });
        }
        if (batch.empty())
            return;
        entries.clear();
        for (const Pending &p : batch)
            entries.push_back(p.entry);
        bool stored = false;
        try {
            // Registrations arrive in order, so the first has the least time left.
            m_storage->SetLockWait(
                std::chrono::ceil<std::chrono::milliseconds>(batch.front().deadline - now));
            const auto started = std::chrono::steady_clock::now();
            const uint64_t version = m_storage->InsertBatch(entries, ids);
            stored = true;
            if (m_options.onCommit)
                m_options.onCommit(entries.size(), std::chrono::steady_clock::now() - started);
            // The new rows are in the copy before anybody hears "OK.".
            Merge(version, entries, ids);
        } catch (const StorageBusy &) {
            Gather(batch, false);
            continue;
        } catch (const std::exception &e) {
            if (!stored)
                Log(Severity::Error, std::string("a registration was not stored: ") + e.what());
            else
                Log(Severity::Error, std::string("the ranking could not be re-read: ") + e.what());
        }
        for (Pending &p : batch)
            p.done(stored);
        batch.clear();
        return;
    }
}

void RankingService::PollLoop(const std::function<void()> &poll)
{
    bool failing = false;
    std::unique_lock lock(m_queueMutex);
    while (!m_stopChanged.wait_for(lock, m_options.pollInterval, [this] { return m_stopping; })) {
        lock.unlock();
        try {
            poll();
            failing = false;
        } catch (const std::exception &e) {
            if (!failing)
                Log(Severity::Error, std::string("cannot read the ranking: ") + e.what());
            failing = true;
        }
        lock.lock();
    }
}

void RankingService::RefreshIndex()
{
    if (const auto index = CurrentIndex(); index && index->version() == m_storage->Version())
        return;
    // A stale index answers no search: it goes before the build rather than beside it.
    {
        std::lock_guard lock(m_indexMutex);
        m_index.reset();
    }
    // A slice at a time, each by a seek that holds only at the first slice's version: the entries
    // of a whole ranking would take several times the index's memory. A change meanwhile stops
    // the build, as its index would be stale when done, and the next poll starts again; so a
    // stream of registrations costs a slice a poll, not a reading of the whole ranking.
    const std::size_t size = std::max<std::size_t>(1, m_options.indexSlice);
    RankingSlice slice = m_storage->Ranked(0, static_cast<int64_t>(size));
    auto built =
        std::make_shared<NameIndex>(slice.version, static_cast<std::size_t>(slice.visible));
    for (int64_t read = 0;;) {
        built->Add(slice.entries);
        read += static_cast<int64_t>(slice.entries.size());
        if (slice.entries.size() < size)
            break;
        auto next = m_storage->RankedFrom(KeyOf(slice.entries.back()), false, read,
                                          static_cast<int64_t>(size), slice.version);
        if (!next)
            return;
        slice = std::move(*next);
    }
    std::lock_guard lock(m_indexMutex);
    m_index = std::move(built);
}

std::shared_ptr<const NameIndex> RankingService::CurrentIndex() const
{
    std::lock_guard lock(m_indexMutex);
    return m_index;
}

bool RankingService::NameIndexCurrent()
{
    const auto index = CurrentIndex();
    return index && index->version() == m_storage->Version();
}

NameMatches RankingService::FindByName(const std::string &part, int64_t offset, int64_t limit)
{
    const auto index = CurrentIndex();
    if (!index || index->version() != m_storage->Version())
        return m_storage->FindByName(part, offset, limit);
    NameMatches matches;
    const std::vector<NameIndex::Match> found = index->Find(part, offset, limit, matches.total);
    std::vector<int64_t> ids;
    ids.reserve(found.size());
    for (const NameIndex::Match &m : found)
        ids.push_back(m.id);
    std::vector<StoredEntry> entries = m_storage->VisibleByIds(ids);
    // One hidden since the counter was read is left out, and its rank with it.
    std::size_t next = 0;
    for (const NameIndex::Match &m : found) {
        if (next == entries.size() || entries[next].id != m.id)
            continue;
        matches.entries.push_back(std::move(entries[next++]));
        matches.ranks.push_back(m.rank);
    }
    return matches;
}
