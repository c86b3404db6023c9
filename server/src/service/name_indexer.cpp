#include "service/name_indexer.h"

#include "storage/storage.h"

#include "model/ranking_order.h"

#include <algorithm>
#include <ctime>
#include <vector>

NameIndexer::NameIndexer(Storage &storage, RankingFigures &figures, std::size_t slice)
    : m_storage(storage)
    , m_figures(figures)
    , m_slice(std::max<std::size_t>(1, slice))
{
}

void NameIndexer::Start(std::chrono::milliseconds interval, std::function<void()> onFailure)
{
    m_poller.Start(
        interval,
        [this] {
            m_figures.CatchUp(m_storage, std::time(nullptr));
            Refresh();
        },
        std::move(onFailure));
}

void NameIndexer::RequestStop()
{
    m_poller.RequestStop();
}

void NameIndexer::Join()
{
    m_poller.Join();
}

void NameIndexer::Refresh()
{
    if (Current())
        return;
    // A stale index answers no search: it goes before the build rather than beside it.
    {
        std::lock_guard lock(m_mutex);
        m_index.reset();
    }
    // A slice at a time, each by a seek that holds only at the first slice's version: the entries
    // of a whole ranking would take several times the index's memory. A change meanwhile stops
    // the build, as its index would be stale when done, and the next poll starts again; so a
    // stream of registrations costs a slice a poll, not a reading of the whole ranking.
    const std::size_t size = m_slice;
    RankingSlice slice = m_storage.Ranked(0, static_cast<int64_t>(size));
    auto built =
        std::make_shared<NameIndex>(slice.version, static_cast<std::size_t>(slice.visible));
    for (int64_t read = 0;;) {
        built->Add(slice.entries);
        read += static_cast<int64_t>(slice.entries.size());
        if (slice.entries.size() < size)
            break;
        auto next = m_storage.RankedFrom(KeyOf(slice.entries.back()), false, read,
                                         static_cast<int64_t>(size), slice.version);
        if (!next)
            return;
        slice = std::move(*next);
    }
    std::lock_guard lock(m_mutex);
    m_index = std::move(built);
}

std::shared_ptr<const NameIndex> NameIndexer::Current()
{
    std::shared_ptr<const NameIndex> index;
    {
        std::lock_guard lock(m_mutex);
        index = m_index;
    }
    return index && index->version() == m_storage.Version() ? index : nullptr;
}

NameMatches NameIndexer::Find(const std::string &part, int64_t offset, int64_t limit)
{
    const auto index = Current();
    if (!index)
        return m_storage.FindByName(part, offset, limit);
    NameMatches matches;
    const std::vector<NameIndex::Match> found = index->Find(part, offset, limit, matches.total);
    std::vector<int64_t> ids;
    ids.reserve(found.size());
    for (const NameIndex::Match &m : found)
        ids.push_back(m.id);
    std::vector<StoredEntry> entries = m_storage.VisibleByIds(ids);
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
