#include "storage/storage_core.h"

#include "model/ranking_order.h"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace {

// How many pages the log takes before they are copied into the database, as SQLite's own
// checkpoint would: few enough that the log stays small and readers find a page in it quickly.
constexpr std::size_t kLogCopyPages = 1000;
// How long entries stay out of the index on names: the longer, the more of them share each of its
// pages when they go in, and the more a read by name has to look at outside it meanwhile. A fold
// goes in parts of about kFoldPart entries, with a pause for the writer's next commit between two
// (kFoldPause at most), so that no registration waits for a whole fold.
constexpr auto kFoldAfter = std::chrono::milliseconds(250);
constexpr int64_t kFoldPart = 1000;
constexpr auto kFoldPause = std::chrono::milliseconds(2);

// How long the log may grow before it starts over from its beginning (see CopyLogIn): 32 MB of
// 4 KB pages.
constexpr std::size_t kLogRestartPages = 8000;

// Throws StorageError, naming the database as shown, unless present (its columns as
// "table.column") holds every column of a ranking: a copy must not take another program's
// database, nor an empty file, for an empty ranking.
void CheckIsRanking(const std::string &shown, const std::set<std::string> &present)
{
    static const char *const kColumns[] = {
        "ranking_entry.id",      "ranking_entry.points",        "ranking_entry.percent",
        "ranking_entry.sex",     "ranking_entry.name",          "ranking_entry.age",
        "ranking_entry.comment", "ranking_entry.registered_at", "ranking_entry.hidden",
        "ranking_change.id",     "ranking_change.version",      "ranking_change.visible"};
    for (const std::string column : kColumns) {
        if (present.count(column))
            continue;
        const std::string table = column.substr(0, column.find('.'));
        const auto next = present.lower_bound(table + '.');
        const bool tableThere = next != present.end() && next->starts_with(table + '.');
        throw StorageError(shown + " is not a ranking database ("
                           + (tableThere ? "its table " + table + " has no column "
                                      + column.substr(table.size() + 1)
                                         : "it has no table " + table)
                           + "); nothing was copied");
    }
}

// Inside the caller's transaction, so the counts belong to the same snapshot as what it reads
// next.
FiguresCounts ReadCounts(StorageSession &s)
{
    const ChangeRow change = s.Change();
    return {change.version, change.visible, s.Hidden(), s.HiddenIdSum()};
}

// Counting a period takes some hundred milliseconds a million entries. One that holds nearly all
// of the ranking is counted by what lies outside it, the counter's total giving the rest; either
// side is tried up to a bound before the period is counted in full.
int64_t CountPeriod(StorageSession &s, const PeriodRead &period)
{
    constexpr int64_t kProbe = 5000;
    const int64_t visible = s.CountRegistered(period.fromMs, period.toMs, kProbe);
    if (visible < kProbe)
        return visible;
    const int64_t outside = s.CountRegistered(INT64_MIN, period.fromMs, kProbe)
        + s.CountRegistered(period.toMs, INT64_MAX, kProbe);
    return outside < kProbe ? period.allVisible - outside
                            : s.CountRegistered(period.fromMs, period.toMs, INT64_MAX);
}

// A session of its own with one snapshot open from the first read to the end, so every batch
// comes from the same state while others go on writing, and nothing is ever created or changed;
// each batch is a seek past the last id read.
class SnapshotEntryStream final : public EntryStream
{
public:
    SnapshotEntryStream(std::unique_ptr<StorageSession> session, const std::string &shown,
                        std::size_t batchSize)
        : m_session(std::move(session))
        , m_transaction(*m_session)
        , m_batchSize(static_cast<int64_t>(std::max<std::size_t>(1, batchSize)))
    {
        CheckIsRanking(shown, m_session->RankingColumns());
        m_counts = m_session->Counts();
    }

    bool Next(std::vector<StoredEntry> &batch) override
    {
        batch = m_session->EntriesAfter(m_lastId, m_batchSize);
        if (!batch.empty())
            m_lastId = batch.back().id;
        return !batch.empty();
    }
    EntryCounts Counts() const override { return m_counts; }

private:
    std::unique_ptr<StorageSession> m_session;
    SessionTransaction m_transaction; // never committed: rolled back at the end
    int64_t m_batchSize;
    EntryCounts m_counts;
    int64_t m_lastId = std::numeric_limits<int64_t>::min();
};

} // namespace

std::string SelectEntries(const std::string &rest)
{
    return "SELECT id, points, percent, sex, name, age, comment, registered_at, hidden FROM "
           "ranking_entry"
        + rest;
}

SessionTransaction::SessionTransaction(StorageSession &session)
    : m_session(session)
{
    m_session.BeginSnapshot();
}

SessionTransaction::SessionTransaction(StorageSession &session,
                                       std::optional<std::chrono::milliseconds> lockWait)
    : m_session(session)
{
    m_session.BeginWrite(lockWait);
}

SessionTransaction::~SessionTransaction()
{
    if (!m_done)
        m_session.Rollback();
}

void SessionTransaction::Commit()
{
    // A failed commit ends the transaction too (the session sees to that): nothing to roll back.
    m_done = true;
    m_session.Commit();
}

// One write transaction on the writer, or on a pooled session where there is none; committed once
// change has returned, rolled back when it throws.
template<typename Change>
auto StorageCore::Write(std::optional<std::chrono::milliseconds> lockWait, const Change &change,
                        Durable durable)
{
    const auto run = [&](StorageSession &s) {
        SessionTransaction t(s, lockWait);
        auto result = change(s);
        t.Commit();
        if (durable == Durable::AtCommit)
            s.Flush();
        return result;
    };
    if (m_writer) {
        std::lock_guard lock(m_writeMutex);
        return run(*m_writer);
    }
    auto lease = m_pool.Take();
    return run(*lease);
}

StorageCore::StorageCore(Open open, std::unique_ptr<StorageSession> writer,
                         std::chrono::milliseconds registrationLockWait,
                         std::function<void()> interrupter)
    : m_writer(std::move(writer))
    , m_lockWait(registrationLockWait.count())
    , m_interrupter(std::move(interrupter))
    , m_pool(std::move(open))
{
    Write(std::nullopt, [](StorageSession &s) {
        s.CreateSchema();
        return true;
    });
}

void StorageCore::SetLockWait(std::chrono::milliseconds wait)
{
    m_lockWait = std::max<int64_t>(1, wait.count());
}

void StorageCore::Flush()
{
    // Outside the write lock: the next batch is written meanwhile.
    if (m_writer)
        m_writer->Flush();
}

bool StorageCore::LogCopyDue()
{
    if (!m_writer)
        return false;
    const std::size_t pages = m_writer->LogPages();
    // Fewer pages than were copied: the log has started over since.
    const std::size_t copied = pages < m_logPagesCopied ? 0 : m_logPagesCopied.load();
    return pages - copied >= kLogCopyPages;
}

Storage::Clock::time_point StorageCore::TidyUp(bool finishing)
{
    if (!m_writer)
        return Clock::time_point::max();
    if (LogCopyDue())
        CopyLogIn();
    if (!m_foldingUpTo) {
        const Clock::rep since = m_unfoldedSince.load();
        if (since == kAllFolded)
            return Clock::time_point::max();
        const Clock::time_point due = Clock::time_point(Clock::duration(since)) + kFoldAfter;
        if (!finishing && Clock::now() < due)
            return due;
    }
    while (FoldNames(finishing)) {
        if (!finishing)
            return Clock::now() + kFoldPause;
    }
    return Clock::time_point::max();
}

bool StorageCore::FoldNames(bool whole)
{
    // Registrations wait behind each part: it takes the lock only when it is free at once. Its
    // durability is the next flush's: lost, it is done again.
    return Write(
        std::chrono::milliseconds(1),
        [&](StorageSession &s) {
            if (!m_foldingUpTo) {
                // Those stored from here on wait for the next fold.
                m_foldingUpTo = s.LastId();
                m_unfoldedSince = kAllFolded;
            }
            const bool more = s.FoldNames(*m_foldingUpTo, whole ? kFoldPart * 1000 : kFoldPart);
            if (!more)
                m_foldingUpTo.reset();
            return more;
        },
        Durable::ByFlush);
}

void StorageCore::CopyLogIn()
{
    if (!m_writer)
        return;
    // The copy runs on a reader's connection while registrations go on. But the log starts over
    // from its beginning only at a commit that finds all of it copied, which commits one after
    // another leave no time for: so once it is long, the last few pages are copied between two
    // commits, after the database file has been flushed outside the lock, which leaves the
    // writer waiting for the flush of those few only.
    std::size_t copied = m_pool.Take()->CopyLogIn();
    if (m_writer->LogPages() >= kLogRestartPages) {
        // What the copies wrote is flushed before the writer waits, which leaves it only the
        // last few pages to wait for.
        m_pool.Take()->FlushDatabase();
        std::lock_guard lock(m_writeMutex);
        copied = m_writer->CopyLogIn();
    }
    m_logPagesCopied = copied;
}

uint64_t StorageCore::InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                                  const StillWanted &stillWanted)
{
    return Insert(entries, ids, stillWanted, Durable::AtCommit);
}

uint64_t StorageCore::InsertBatchUnflushed(const std::vector<NewEntry> &entries,
                                           std::vector<int64_t> &ids,
                                           const StillWanted &stillWanted)
{
    return Insert(entries, ids, stillWanted, Durable::ByFlush);
}

uint64_t StorageCore::Insert(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                             const StillWanted &stillWanted, Durable durable)
{
    ids.clear();
    return Write(
        std::chrono::milliseconds(m_lockWait.load()),
        [&](StorageSession &s) {
            ids = s.Insert(entries);
            // The counter is moved last, so that its lock (the one another writer can hold for
            // long) is held from here to the commit only: writers of several processes queue on it
            // for no longer than one flush.
            const std::optional<uint64_t> version = s.Bump(static_cast<int64_t>(entries.size()));
            if (!version)
                throw StorageError(s.Where() + ": the change counter is missing");
            if (stillWanted && !stillWanted())
                throw StorageBusy(s.Where() + ": the batch was no longer wanted");
            if (s.FoldsNames() && m_unfoldedSince == kAllFolded)
                m_unfoldedSince = Clock::now().time_since_epoch().count();
            return *version;
        },
        durable);
}

// One snapshot for the counter and what fill reads after it; nullopt when fill says the slice is
// not wanted after all.
std::optional<RankingSlice> StorageCore::Snapshot(int64_t offset, const Fill &fill)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    RankingSlice slice;
    slice.offset = offset;
    const ChangeRow change = s->Change();
    slice.version = change.version;
    slice.visible = change.visible;
    const bool wanted = fill(*s, slice);
    t.Commit();
    if (!wanted)
        return std::nullopt;
    return slice;
}

// The counter, the rows that readRows fills in and the ties that give the first row its rank,
// from one snapshot. With version given, nullopt (and no rows read) when the counter is no longer
// there.
std::optional<RankingSlice> StorageCore::Read(int64_t offset, std::optional<uint64_t> version,
                                              const Fill &readRows)
{
    return Snapshot(offset, [&](StorageSession &s, RankingSlice &slice) {
        if (version && *version != slice.version)
            return false;
        readRows(s, slice);
        if (!slice.entries.empty() && offset > 0) {
            // The entries with more points are those before offset less the first one's ties
            // before it: counting those takes a few index steps, where counting the ones with
            // more points would walk the whole index up to offset again.
            slice.aboveFirst = offset - s.TiesBefore(slice.entries.front());
        }
        return true;
    });
}

RankingSlice StorageCore::Ranked(int64_t offset, int64_t limit)
{
    return *Read(offset, std::nullopt, [&](StorageSession &s, RankingSlice &slice) {
        // Past the end there is nothing to walk the index for.
        if (offset < slice.visible)
            slice.entries = s.Rows(offset, limit);
        return true;
    });
}

std::optional<RankingSlice> StorageCore::RankedFrom(const RankingKey &start, bool inclusive,
                                                    int64_t offset, int64_t limit, uint64_t version)
{
    return Read(offset, version, [&](StorageSession &s, RankingSlice &slice) {
        slice.entries = s.RowsFrom(start, inclusive, limit);
        return true;
    });
}

std::vector<StoredEntry> StorageCore::RankedAfter(const RankingKey &start, bool inclusive,
                                                  int64_t limit)
{
    auto s = m_pool.Take();
    return s->RowsFrom(start, inclusive, limit);
}

std::vector<StoredEntry> StorageCore::BestOfEach(const std::optional<RankingKey> &after,
                                                 int64_t limit)
{
    // Ahead of every entry: more points than any game gives.
    const RankingKey start = after.value_or(RankingKey {
        kMaxPoints + 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min()});
    auto s = m_pool.Take();
    return s->BestRows(start, limit);
}

std::vector<StoredEntry> StorageCore::RankedBefore(const RankingKey &start, int64_t limit)
{
    auto s = m_pool.Take();
    std::vector<StoredEntry> entries = s->RowsBefore(start, limit);
    std::reverse(entries.begin(), entries.end());
    return entries;
}

RankingSlice StorageCore::RankedWithin(int64_t fromMs, int64_t toMs, int64_t offset, int64_t limit)
{
    return *Snapshot(offset, [&](StorageSession &s, RankingSlice &slice) {
        // The counter's number of visible entries is the whole ranking's, not the period's.
        PeriodRead period {fromMs, toMs, offset, limit, slice.visible, 0};
        period.visible = slice.visible = CountPeriod(s, period);
        if (offset < slice.visible)
            slice.entries = s.PeriodRows(period);
        // The first entry of the first page has none above it.
        if (!slice.entries.empty() && offset > 0)
            slice.aboveFirst = s.PeriodAbove(period, slice.entries.front().registration.points);
        return true;
    });
}

std::vector<StoredEntry> StorageCore::SeekWithin(int64_t fromMs, int64_t toMs, int64_t limit,
                                                 std::optional<int64_t> periodEntries,
                                                 const PeriodSeek &seek)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    PeriodRead period {fromMs, toMs, 0, limit, s->Change().visible, 0};
    // Figures that lag the database may hold none yet where it holds some: one at least, so that
    // a period is read whenever anything may be in it.
    period.visible = periodEntries ? std::max<int64_t>(1, *periodEntries) : CountPeriod(*s, period);
    std::vector<StoredEntry> entries;
    if (period.visible > 0 && limit > 0)
        entries = seek(*s, period);
    t.Commit();
    return entries;
}

std::vector<StoredEntry> StorageCore::RankedWithinAfter(int64_t fromMs, int64_t toMs,
                                                        const RankingKey &start, bool inclusive,
                                                        int64_t limit,
                                                        std::optional<int64_t> periodEntries)
{
    return SeekWithin(fromMs, toMs, limit, periodEntries,
                      [&](StorageSession &s, const PeriodRead &period) {
                          return s.PeriodRowsFrom(period, start, inclusive);
                      });
}

std::vector<StoredEntry> StorageCore::RankedWithinBefore(int64_t fromMs, int64_t toMs,
                                                         const RankingKey &start, int64_t limit,
                                                         std::optional<int64_t> periodEntries)
{
    std::vector<StoredEntry> entries = SeekWithin(fromMs, toMs, limit, periodEntries,
                                                  [&](StorageSession &s, const PeriodRead &period) {
                                                      return s.PeriodRowsBefore(period, start);
                                                  });
    std::reverse(entries.begin(), entries.end());
    return entries;
}

NameMatches StorageCore::FindByName(const std::string &part, int64_t offset, int64_t limit)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    NameMatches matches;
    s->FindNames(part, offset, limit, matches);
    matches.ranks = OverallRanks(matches.entries,
                                 [&](int64_t low, int64_t high) { return s->Between(low, high); });
    t.Commit();
    return matches;
}

std::vector<StoredEntry> StorageCore::VisibleByIds(const std::vector<int64_t> &ids)
{
    std::vector<StoredEntry> found;
    {
        auto s = m_pool.Take();
        found = s->Visible(ids);
    }
    std::vector<StoredEntry> entries;
    for (const int64_t id : ids)
        for (const StoredEntry &e : found)
            if (e.id == id)
                entries.push_back(e);
    return entries;
}

FiguresRead StorageCore::ReadFigures(const std::vector<int64_t> &bounds)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    FiguresRead read;
    static_cast<FiguresCounts &>(read) = ReadCounts(*s);
    if (const auto newest = s->Newest(0, 1); !newest.empty())
        read.lastId = newest.front().id;
    read.all = s->PointsCounts(INT64_MIN, INT64_MAX);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i)
        read.periods.push_back(s->PointsCounts(bounds[i], bounds[i + 1]));
    // The first entry at or below each points value there is: one index seek a value, however
    // many entries hold it.
    for (const PointsCount &c : read.all) {
        const RankingKey start {c.points, INT64_MIN, INT64_MIN};
        auto first = s->RowsFrom(start, true, 1);
        if (!first.empty())
            read.firsts.push_back(std::move(first.front()));
    }
    t.Commit();
    return read;
}

FiguresAfter StorageCore::EntriesAfterId(int64_t id, int64_t limit)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    FiguresAfter after;
    static_cast<FiguresCounts &>(after) = ReadCounts(*s);
    after.entries = s->EntriesAfter(id, limit + 1);
    after.more = static_cast<int64_t>(after.entries.size()) > limit;
    if (after.more)
        after.entries.pop_back();
    t.Commit();
    return after;
}

NamedEntries StorageCore::Named(const std::string &name)
{
    auto s = m_pool.Take();
    SessionTransaction t(*s);
    NamedEntries named;
    named.version = s->Change().version;
    named.entries = s->Named(name);
    t.Commit();
    return named;
}

uint64_t StorageCore::Version()
{
    return m_pool.Take()->Change().version;
}

int64_t StorageCore::Hidden()
{
    return m_pool.Take()->Hidden();
}

void StorageCore::ProbeWrite(std::chrono::milliseconds lockWait)
{
    Write(std::max(lockWait, std::chrono::milliseconds(1)), [](StorageSession &s) {
        s.Probe(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count());
        return true;
    });
}

std::vector<StoredEntry> StorageCore::Newest(int64_t offset, int64_t limit)
{
    return m_pool.Take()->Newest(offset, limit);
}

bool StorageCore::SetHidden(int64_t id, bool hidden)
{
    return Write(std::nullopt, [&](StorageSession &s) {
        const std::optional<bool> was = s.HiddenFlag(id);
        if (!was)
            return false;
        if (*was != hidden) {
            s.SetHidden(id, hidden);
            s.Bump(hidden ? -1 : 1);
        }
        return true;
    });
}

EntryCounts StorageCore::Counts()
{
    return m_pool.Take()->Counts();
}

EntryCounts StorageCore::ImportAll(EntryStream &source, bool replace)
{
    return Write(std::nullopt, [&](StorageSession &s) {
        // Nothing registers between the check for entries and the commit.
        s.LockOutWriters();
        if (replace)
            s.DeleteAll();
        else if (const int64_t held = s.Counts().total; held > 0)
            throw StorageError(s.HoldsAlready(held) + "; nothing was copied");
        std::vector<StoredEntry> batch;
        while (source.Next(batch))
            s.Import(batch);
        const EntryCounts stored = s.Counts();
        CheckCopiedCounts(stored, source.Counts());
        // A server on this database reloads its copy of the top on the new counter.
        s.Imported(stored.total - stored.hidden);
        return stored;
    });
}

std::unique_ptr<EntryStream> ReadRanking(std::unique_ptr<StorageSession> session,
                                         const std::string &shown, std::size_t batchSize)
{
    return std::make_unique<SnapshotEntryStream>(std::move(session), shown, batchSize);
}
