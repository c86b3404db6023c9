#include "service/top_copy.h"

#include "storage/storage.h"

#include "model/ranking_order.h"
#include "model/registration.h"

#include <algorithm>

namespace {

constexpr std::size_t kTopSize = kMaxRowIndex + 1;
// Deep pages whose ends are kept for seeks: as many as people browse at once, give or take.
constexpr std::size_t kMaxSlicesKept = 64;

} // namespace

TopCopy::TopCopy(Storage &storage)
    : m_storage(storage)
    , m_snapshot(std::make_shared<Snapshot>())
{
}

void TopCopy::StartPolling(std::chrono::milliseconds interval)
{
    m_poller.Start(
        interval,
        [this] {
            if (m_copyDoubtful || m_storage.Version() != Current()->version)
                Reload();
        },
        // A connection that broke may have been one to a primary that is gone.
        [this] { MarkDoubtful(); });
}

void TopCopy::RequestStop()
{
    m_poller.RequestStop();
}

void TopCopy::Join()
{
    m_poller.Join();
}

void TopCopy::MarkDoubtful()
{
    m_copyDoubtful = true;
}

std::string TopCopy::RowBody(int index) const
{
    const auto snapshot = Current();
    if (index < 0 || static_cast<std::size_t>(index) >= snapshot->bodies->size())
        return {};
    return (*snapshot->bodies)[index];
}

EntryCounts TopCopy::Counts() const
{
    const auto snapshot = Current();
    return {snapshot->visible + snapshot->hidden, snapshot->hidden};
}

std::optional<RankingSlice> TopCopy::SliceFromCopy(int64_t offset, int64_t limit) const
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

RankingSlice TopCopy::Slice(int64_t offset, int64_t limit)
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
        slice = m_storage.RankedFrom(seek->start, seek->inclusive, offset, limit, seek->version);
    if (!slice)
        slice = m_storage.Ranked(offset, limit);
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

std::shared_ptr<const TopCopy::Snapshot>
TopCopy::Render(uint64_t version, int64_t visible, int64_t hidden, std::vector<TopEntry> entries)
{
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->version = version;
    snapshot->visible = visible;
    snapshot->hidden = hidden;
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

void TopCopy::Reload()
{
    std::lock_guard update(m_updateMutex);
    const bool doubtful = m_copyDoubtful.exchange(false);
    RankingSlice slice;
    int64_t hidden = 0;
    try {
        slice = m_storage.Ranked(0, kTopSize);
        // Read apart from the slice: a change between the two moves the counter, and the next
        // poll reads both again.
        hidden = m_storage.Hidden();
    } catch (...) {
        if (doubtful)
            m_copyDoubtful = true;
        throw;
    }
    // A merge got further meanwhile, unless the counter itself cannot be trusted.
    if (!doubtful && slice.version < Current()->version)
        return;
    Publish(Render(slice.version, slice.visible, hidden, std::move(slice.entries)));
}

void TopCopy::Merge(uint64_t version, const std::vector<NewEntry> &added,
                    const std::vector<int64_t> &ids)
{
    if (m_copyDoubtful)
        return Reload();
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
                    RanksBefore(KeyOf(top.back()),
                                {added[i].registration.points, added[i].registeredAtMs, ids[i]});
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
                                 return RanksBefore(KeyOf(a), KeyOf(b));
                             });
            if (entries.size() > kTopSize)
                entries.resize(kTopSize);
            Publish(Render(version, current->visible + static_cast<int64_t>(added.size()),
                           current->hidden, std::move(entries)));
            return;
        }
    }
    Reload();
}

std::shared_ptr<const TopCopy::Snapshot> TopCopy::Current() const
{
    std::lock_guard lock(m_snapshotMutex);
    return m_snapshot;
}

void TopCopy::Publish(std::shared_ptr<const Snapshot> snapshot)
{
    std::lock_guard lock(m_snapshotMutex);
    m_snapshot = std::move(snapshot);
}
