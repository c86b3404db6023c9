#pragma once

#include "model/entry.h"
#include "service/poll_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class Storage;

// An in-memory copy of the top kMaxRowIndex + 1 entries with their bodies already written, so a
// row costs the same with a hundred entries as with a million. The copy follows this process's
// own registrations at once (Merge, from the writer) and anybody else's changes (the operator
// command, another server on the same PostgreSQL) within one poll of the change counter, on a
// poller thread of its own.
class TopCopy
{
public:
    explicit TopCopy(Storage &storage);
    TopCopy(const TopCopy &) = delete;
    TopCopy &operator=(const TopCopy &) = delete;

    // Reads the copy in full from the database, unless a merge got further meanwhile.
    void Reload();
    // Folds in a batch just committed as version, with the ids it was given.
    void Merge(uint64_t version, const std::vector<NewEntry> &entries,
               const std::vector<int64_t> &ids);
    // After a failure that may leave the copy out of step with the database whatever the change
    // counter says: the copy is then read again in full before it is trusted.
    void MarkDoubtful();

    void StartPolling(std::chrono::milliseconds interval);
    void RequestStop();
    void Join();

    // "rank TAB name TAB points" of row index, empty past the end.
    std::string RowBody(int index) const;
    EntryCounts Counts() const;
    // A consistent slice from the copy when it holds the whole slice, else nullopt.
    std::optional<RankingSlice> SliceFromCopy(int64_t offset, int64_t limit) const;
    // The same from the database for any offset, by a seek to a known entry when one is known.
    RankingSlice Slice(int64_t offset, int64_t limit);

private:
    using TopEntry = StoredEntry; // whole, so that the first pages need no database
    // Immutable once published; a new version that changes nothing in the top shares the rows.
    struct Snapshot
    {
        uint64_t version = 0;
        int64_t visible = 0; // visible entries in the database, not only in the copy
        int64_t hidden = 0;
        std::shared_ptr<const std::vector<TopEntry>> entries =
            std::make_shared<std::vector<TopEntry>>();
        std::shared_ptr<const std::vector<std::string>> bodies =
            std::make_shared<std::vector<std::string>>();
    };
    // The ends of a slice read lately, for the seeks of Slice.
    struct SliceEnds
    {
        uint64_t version;
        int64_t offset;
        int64_t count;
        RankingKey first, last;
    };

    static std::shared_ptr<const Snapshot> Render(uint64_t version, int64_t visible, int64_t hidden,
                                                  std::vector<TopEntry> entries);
    std::shared_ptr<const Snapshot> Current() const;
    void Publish(std::shared_ptr<const Snapshot> snapshot);

    Storage &m_storage;

    mutable std::mutex m_snapshotMutex; // guards m_snapshot (the pointer, not what it points to)
    std::shared_ptr<const Snapshot> m_snapshot;
    // One update of the copy at a time; taken before m_snapshotMutex, never after.
    std::mutex m_updateMutex;
    // Set when the database failed in a way that may leave the copy out of step with it whatever
    // the change counter says: a commit whose end was never heard may or may not have happened,
    // and after a failover the new primary's counter can stand where the old one's did with other
    // entries behind it. The copy is then read again in full before it is trusted.
    std::atomic<bool> m_copyDoubtful {false};

    std::mutex m_slicesMutex;
    std::deque<SliceEnds> m_slices; // of one version, newest last

    PollThread m_poller;
};
