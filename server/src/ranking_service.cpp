#include "ranking_service.h"

#include "ranking_order.h"

#include <algorithm>
#include <iostream>

namespace {

constexpr std::size_t kTopSize = kMaxRowIndex + 1;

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
    m_poller = std::thread([this] { PollLoop(); });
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
        m_queue.push_back({NewEntry {std::move(registration), NowMs()}, std::move(done)});
    }
    m_queueChanged.notify_one();
}

RankingSlice RankingService::Slice(int64_t offset, int64_t limit)
{
    return m_storage->Ranked(offset, limit);
}

std::shared_ptr<const RankingService::Snapshot>
RankingService::Render(uint64_t version, std::vector<TopEntry> entries)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->version = version;
    const auto ranks = AssignRanks(entries, 0, 0, [](const TopEntry &e) { return e.points; });
    auto bodies = std::make_shared<std::vector<std::string>>();
    bodies->reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        std::string body = std::to_string(ranks[i]);
        body += '\t';
        body += entries[i].name;
        body += '\t';
        body += std::to_string(entries[i].points);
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
    std::vector<TopEntry> entries;
    entries.reserve(slice.entries.size());
    for (StoredEntry &e : slice.entries)
        entries.push_back(
            {e.id, e.registration.points, e.registeredAtMs, std::move(e.registration.name)});
    Publish(Render(slice.version, std::move(entries)));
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
                topUnchanged =
                    RanksBefore(top.back().points, top.back().registeredAtMs, top.back().id,
                                added[i].registration.points, added[i].registeredAtMs, ids[i]);
            if (topUnchanged) {
                auto same = std::make_shared<Snapshot>(*current);
                same->version = version;
                Publish(std::move(same));
                return;
            }
            std::vector<TopEntry> entries = top;
            for (std::size_t i = 0; i < added.size(); ++i)
                entries.push_back({ids[i], added[i].registration.points, added[i].registeredAtMs,
                                   added[i].registration.name});
            std::stable_sort(entries.begin(), entries.end(),
                             [](const TopEntry &a, const TopEntry &b) {
                                 return RanksBefore(a.points, a.registeredAtMs, a.id, b.points,
                                                    b.registeredAtMs, b.id);
                             });
            if (entries.size() > kTopSize)
                entries.resize(kTopSize);
            Publish(Render(version, std::move(entries)));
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

void RankingService::WriterLoop()
{
    std::vector<Pending> batch;
    std::vector<NewEntry> entries;
    std::vector<int64_t> ids;
    for (;;) {
        {
            std::unique_lock lock(m_queueMutex);
            m_queueChanged.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty())
                return; // stopping, and everything queued has been written
            while (!m_queue.empty() && batch.size() < m_options.maxBatch) {
                batch.push_back(std::move(m_queue.front()));
                m_queue.pop_front();
            }
        }
        entries.clear();
        for (const Pending &p : batch)
            entries.push_back(p.entry);
        bool stored = false;
        try {
            const uint64_t version = m_storage->InsertBatch(entries, ids);
            stored = true;
            // The new rows are in the copy before anybody hears "OK.".
            Merge(version, entries, ids);
        } catch (const std::exception &e) {
            if (!stored)
                std::cerr << "hakodrop-ranking-server: a registration was not stored: " << e.what()
                          << std::endl;
            else
                std::cerr << "hakodrop-ranking-server: the ranking could not be re-read: "
                          << e.what() << std::endl;
        }
        for (Pending &p : batch)
            p.done(stored);
        batch.clear();
    }
}

void RankingService::PollLoop()
{
    bool failing = false;
    std::unique_lock lock(m_queueMutex);
    while (!m_stopChanged.wait_for(lock, m_options.pollInterval, [this] { return m_stopping; })) {
        lock.unlock();
        try {
            if (m_storage->Version() != Current()->version)
                Reload();
            failing = false;
        } catch (const std::exception &e) {
            if (!failing)
                std::cerr << "hakodrop-ranking-server: cannot read the ranking: " << e.what()
                          << std::endl;
            failing = true;
        }
        lock.lock();
    }
}
