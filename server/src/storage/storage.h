#pragma once

#include "model/entry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A failure of the database; what() is one line for the operator.
class StorageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Another writer held the database longer than the caller was willing to wait (SetLockWait);
// nothing was stored, and trying again later may succeed.
class StorageBusy : public StorageError
{
public:
    using StorageError::StorageError;
};

// The database reached takes no writes now (a standby, a server starting up or shutting down, as
// a failover or a proxy that still counts a standby as up hands out): another try later may reach
// one that does.
class StorageNotWritable : public StorageError
{
public:
    using StorageError::StorageError;
};

// Throws StorageError naming both when a copy's counts differ from its source's.
inline void CheckCopiedCounts(const EntryCounts &copy, const EntryCounts &source)
{
    if (copy == source)
        return;
    throw StorageError("the copy holds " + std::to_string(copy.total) + " entries ("
                       + std::to_string(copy.hidden) + " hidden) but the source "
                       + std::to_string(source.total) + " (" + std::to_string(source.hidden)
                       + " hidden)");
}

// Every entry of a database, hidden ones too, in id order, read from one snapshot a batch at a
// time so that a database of any size copies in bounded memory.
class EntryStream
{
public:
    virtual ~EntryStream() = default;
    // Replaces batch with the next entries; false (and an empty batch) once all were read.
    virtual bool Next(std::vector<StoredEntry> &batch) = 0;
    // The counts of the snapshot being read.
    virtual EntryCounts Counts() const = 0;
};

// Where the ranking lives. Every method is safe to call from any thread. Every change (an insert
// batch, a moderation) bumps one change counter in the same transaction, so a server can tell,
// with one cheap read, that another process (the operator command, a second server) has changed
// something.
//
// Ranking order everywhere: points descending, then the earlier registration, then the lower id.
// Hidden entries take no part in it.
class Storage
{
public:
    virtual ~Storage() = default;

    // Asked just before a batch commits whether it is still wanted; false rolls it back.
    using StillWanted = std::function<bool()>;
    // Stores every entry in one durable transaction and returns the change counter after it.
    // Throws StorageError; then nothing of the batch is stored. When stillWanted (if given) says
    // no once the batch is written and holds the lock, nothing is stored and it throws
    // StorageBusy: only a commit already under way can outlast the caller's interest.
    virtual uint64_t InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                                 const StillWanted &stillWanted = {}) = 0;
    // A backend may also commit a batch without waiting for the disk, readable at once, and leave
    // its durability to Flush and its upkeep to TidyUp: one batch is then written while the one
    // before it is flushed, and neither waits for the upkeep.
    virtual bool FlushesApart() const { return false; }
    // As InsertBatch, but durable only once a Flush that began after it returned has ended
    // (InsertBatch itself where the backend does not flush apart).
    virtual uint64_t InsertBatchUnflushed(const std::vector<NewEntry> &entries,
                                          std::vector<int64_t> &ids,
                                          const StillWanted &stillWanted = {})
    {
        return InsertBatch(entries, ids, stillWanted);
    }
    // Makes every batch committed before it durable; safe beside an InsertBatchUnflushed under
    // way, never holding it up. Throws StorageError: then those batches may or may not survive a
    // crash.
    virtual void Flush() { }
    // What a backend that flushes apart does beside the writes, on a thread of the caller's (the
    // copy of its log into the database, the entries it left out of an index put in, each holding
    // the writes up for a moment at most): called after every batch committed, at the time it
    // returns unless a batch comes first (max() when nothing is due until one), and with finishing
    // set once the last batch is in. Throws StorageError (StorageBusy while another process
    // writes).
    using Clock = std::chrono::steady_clock;
    virtual Clock::time_point TidyUp(bool /*finishing*/) { return Clock::time_point::max(); }
    // How long the InsertBatch calls that follow wait for a write lock another process holds
    // before they throw StorageBusy. A backend that never waits for one need not care.
    virtual void SetLockWait(std::chrono::milliseconds) { }
    // Something that ends every wait of this store on the database at once, and every later
    // call with StorageError, when called from any thread (also once the store is gone): for a
    // server whose stop cannot wait for a database that does not answer. Empty when the backend
    // cannot be interrupted.
    virtual std::function<void()> Interrupter() { return {}; }

    // Visible entries in ranking order from offset, at most limit of them.
    virtual RankingSlice Ranked(int64_t offset, int64_t limit) = 0;

    // The same slice by a seek to a known entry rather than by counting offset entries: from the
    // entry at start (after it when !inclusive), which the caller saw at offset while the change
    // counter stood at version. Nullopt when the counter has moved since (offset may be wrong
    // now), or when the backend cannot seek.
    virtual std::optional<RankingSlice> RankedFrom(const RankingKey & /*start*/, bool /*inclusive*/,
                                                   int64_t /*offset*/, int64_t /*limit*/,
                                                   uint64_t /*version*/)
    {
        return std::nullopt;
    }

    // Visible entries in ranking order after start (from it when inclusive), at most limit: a seek
    // by ranking key, as fast at the millionth entry as at the first, for readers that know where
    // they are by an entry (a cursor) rather than by an offset, which registrations move.
    virtual std::vector<StoredEntry> RankedAfter(const RankingKey &start, bool inclusive,
                                                 int64_t limit) = 0;
    // Each name's best visible entry (the one that ranks highest), in ranking order, after start
    // (from the top when none), at most limit: the ranking with each player once.
    virtual std::vector<StoredEntry> BestOfEach(const std::optional<RankingKey> &after,
                                                int64_t limit) = 0;
    // The limit visible entries just before start, in ranking order: the same seek backwards.
    virtual std::vector<StoredEntry> RankedBefore(const RankingKey &start, int64_t limit) = 0;

    // The ranking of the visible entries registered from fromMs up to (not including) toMs, as
    // Ranked gives that of all: visible and aboveFirst count within the period only.
    virtual RankingSlice RankedWithin(int64_t fromMs, int64_t toMs, int64_t offset,
                                      int64_t limit) = 0;
    // RankedAfter and RankedBefore within the entries registered from fromMs up to (not
    // including) toMs: a seek by ranking key through the indexes the period's reads use, for a
    // cursor or a neighbourhood in a period, which an offset would have to count its way to.
    // periodEntries, when the caller knows about how many the period holds (from figures in
    // memory), spares counting them, which only tells the backend how to walk the period.
    virtual std::vector<StoredEntry> RankedWithinAfter(int64_t fromMs, int64_t toMs,
                                                       const RankingKey &start, bool inclusive,
                                                       int64_t limit,
                                                       std::optional<int64_t> periodEntries) = 0;
    virtual std::vector<StoredEntry> RankedWithinBefore(int64_t fromMs, int64_t toMs,
                                                        const RankingKey &start, int64_t limit,
                                                        std::optional<int64_t> periodEntries) = 0;
    // Visible entries whose name holds part as NameHolds compares them (whole CP932 characters,
    // ASCII letters in either case) from offset, at most limit of them.
    virtual NameMatches FindByName(const std::string &part, int64_t offset, int64_t limit) = 0;
    // The entries with these ids that are visible, in the order of ids.
    virtual std::vector<StoredEntry> VisibleByIds(const std::vector<int64_t> &ids) = 0;
    // For the figures of the page (RankingFigures): the counts by points of the whole ranking and
    // of each period between consecutive bounds (Unix ms, ascending), the earliest entry of each
    // points value, the counter and the highest id.
    virtual FiguresRead ReadFigures(const std::vector<int64_t> &bounds) = 0;
    // The entries with an id above id, at most limit of them, with the counter they go with.
    virtual FiguresAfter EntriesAfterId(int64_t id, int64_t limit) = 0;
    // The visible entries whose name is name byte for byte, through an index on names.
    virtual NamedEntries Named(const std::string &name) = 0;

    virtual uint64_t Version() = 0;

    // Hidden entries, counted through an index that holds them alone: cheap however large the
    // ranking.
    virtual int64_t Hidden() = 0;

    // Proves that a registration could be stored now: takes the write lock (waiting for another
    // process's no longer than lockWait) and durably commits a change that means nothing to the
    // ranking, so a read-only or failing disk shows as it would to a registration. Throws
    // StorageError.
    virtual void ProbeWrite(std::chrono::milliseconds lockWait) = 0;

    // For the operator: every entry, hidden ones too, newest first.
    virtual std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) = 0;
    // False when there is no entry with that id.
    virtual bool SetHidden(int64_t id, bool hidden) = 0;

    // For the copy between databases, whose source is read without a Storage (which would create
    // the tables): ReadSqliteRanking, ReadPostgresRanking.
    virtual EntryCounts Counts() = 0;
    // Stores every entry of source with its id, date and hidden flag in one transaction, which
    // first empties the database when replace is set and otherwise refuses one that holds
    // entries. Before it commits, the counts stored are checked against the source's: any
    // difference rolls everything back. Throws StorageError.
    virtual EntryCounts ImportAll(EntryStream &source, bool replace) = 0;
};
