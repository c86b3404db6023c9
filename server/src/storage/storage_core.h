#pragma once

#include "storage/storage.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// "SELECT <every column of an entry> FROM ranking_entry" and rest: every backend reads an entry's
// columns back in this one order.
std::string SelectEntries(const std::string &rest);
// The ranking order (RanksBefore) as SQL: points descending, the earlier registration, the lower
// id.
inline constexpr const char *kRankingOrder = " ORDER BY points DESC, registered_at, id";

// The change counter's row.
struct ChangeRow
{
    uint64_t version = 0;
    int64_t visible = 0; // visible entries in all
};

// One read of a period's ranking: what the backend needs to choose how to count and walk it.
struct PeriodRead
{
    int64_t fromMs = 0, toMs = 0; // registered in [fromMs, toMs)
    int64_t offset = 0, limit = 0;
    int64_t allVisible = 0; // visible entries of the whole ranking, from the counter
    int64_t visible = 0; // the period's own, once counted
};

// One connection of a backend, with a statement for each step the core takes. The core says
// what a step means and in which transaction it runs; the backend says it in its SQL, binds the
// parameters and reads the rows back. Failures are StorageError (StorageBusy for a lock another
// process held too long), worded by the backend.
class StorageSession
{
public:
    virtual ~StorageSession() = default;

    // False once the connection is lost: the pool drops it rather than hand it out again.
    virtual bool Healthy() const = 0;
    // How a message names the database: "SQLite (/var/lib/hakodrop/ranking.sqlite3)".
    virtual std::string Where() const = 0;

    // Transactions, begun and ended through SessionTransaction. A snapshot reads every statement
    // from one consistent state of the database. A write holds the write lock, waiting for
    // another process's no longer than lockWait; without one, as long as an operator's change
    // may wait.
    virtual void BeginSnapshot() = 0;
    virtual void BeginWrite(std::optional<std::chrono::milliseconds> lockWait) = 0;
    // Leaves no transaction open, whether it succeeds or throws.
    virtual void Commit() = 0;
    virtual void Rollback() noexcept = 0;

    // Creates what a ranking needs and adds what an older database lacks, in a write.
    virtual void CreateSchema() = 0;

    // Reads. Entries come in ranking order unless said otherwise.
    virtual ChangeRow Change() = 0;
    virtual std::vector<StoredEntry> Rows(int64_t offset, int64_t limit) = 0;
    // From start (after it unless inclusive) on.
    virtual std::vector<StoredEntry> RowsFrom(const RankingKey &start, bool inclusive,
                                              int64_t limit) = 0;
    // After start in ranking order, the entries no other of the same name ranks before.
    virtual std::vector<StoredEntry> BestRows(const RankingKey &start, int64_t limit) = 0;
    // Before start, nearest first (the ranking order backwards).
    virtual std::vector<StoredEntry> RowsBefore(const RankingKey &start, int64_t limit) = 0;
    // Visible entries with entry's points that come before it.
    virtual int64_t TiesBefore(const StoredEntry &entry) = 0;
    // Visible entries with more points than low and at most high.
    virtual int64_t Between(int64_t low, int64_t high) = 0;
    // Visible entries registered in [fromMs, toMs), counted no further than cap.
    virtual int64_t CountRegistered(int64_t fromMs, int64_t toMs, int64_t cap) = 0;
    virtual std::vector<StoredEntry> PeriodRows(const PeriodRead &period) = 0;
    // The period's entries from start (after it unless inclusive) on, at most period.limit;
    // period.offset is 0.
    virtual std::vector<StoredEntry> PeriodRowsFrom(const PeriodRead &period,
                                                    const RankingKey &start, bool inclusive) = 0;
    // The period's entries before start, nearest first, at most period.limit.
    virtual std::vector<StoredEntry> PeriodRowsBefore(const PeriodRead &period,
                                                      const RankingKey &start) = 0;
    // Entries of the period with more points than points.
    virtual int64_t PeriodAbove(const PeriodRead &period, uint32_t points) = 0;
    // The visible entries whose name holds part as NameHolds compares them: their number in
    // total, and from offset at most limit of them in entries.
    virtual void FindNames(const std::string &part, int64_t offset, int64_t limit,
                           NameMatches &matches) = 0;
    // The visible entries among ids, in any order.
    virtual std::vector<StoredEntry> Visible(const std::vector<int64_t> &ids) = 0;
    // Visible entries registered in [fromMs, toMs) by points value, most points first.
    virtual std::vector<PointsCount> PointsCounts(int64_t fromMs, int64_t toMs) = 0;
    // The visible entries whose name is name byte for byte, oldest first (registered_at, id).
    virtual std::vector<StoredEntry> Named(const std::string &name) = 0;
    virtual int64_t Hidden() = 0;
    virtual int64_t HiddenIdSum() = 0;
    // Every entry, hidden ones too, newest first.
    virtual std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) = 0;
    virtual EntryCounts Counts() = 0;
    // The columns of ranking_entry and ranking_change there are, as "table.column".
    virtual std::set<std::string> RankingColumns() = 0;
    // Every entry, hidden ones too, with an id above id, in id order.
    virtual std::vector<StoredEntry> EntriesAfter(int64_t id, int64_t limit) = 0;

    // A session whose commits wait for the disk returns false; its Flush does nothing.
    virtual bool FlushesApart() const { return false; }
    // Makes every commit of this session before it durable. Safe beside any other call on
    // another thread.
    virtual void Flush() { }
    // Pages in the log that the database file may not hold yet (beside any other call), and
    // their copy into it as far as readers allow, with no lock that keeps a writer out.
    virtual std::size_t LogPages() const { return 0; }
    // Returns how many of the log's pages the database holds now. A copy that does not reach
    // the log's end leaves what it wrote unflushed (the log still holds it): FlushDatabase.
    virtual std::size_t CopyLogIn() { return 0; }
    virtual void FlushDatabase() { }
    // Whether Insert leaves new entries out of the index on names until FoldNames, in a write,
    // puts them in (Named and BestRows find them either way). FoldNames puts in about count of
    // those with an id up to upToId, a part of the names each time, and tells whether any of
    // them are left; LastId is the highest id there is.
    virtual bool FoldsNames() const { return false; }
    virtual int64_t LastId() { return 0; }
    virtual bool FoldNames(int64_t /*upToId*/, int64_t /*count*/) { return false; }

    // Writes, inside BeginWrite.
    // The new entries' ids, in order.
    virtual std::vector<int64_t> Insert(const std::vector<NewEntry> &entries) = 0;
    // Moves the change counter on and the visible entries by visibleChange; the new counter, or
    // nullopt when its row is missing.
    virtual std::optional<uint64_t> Bump(int64_t visibleChange) = 0;
    // Writes the probe's row with the locks a registration takes.
    virtual void Probe(int64_t nowMs) = 0;
    // Whether the entry is hidden, nullopt when there is none; no other writer changes it until
    // the commit.
    virtual std::optional<bool> HiddenFlag(int64_t id) = 0;
    virtual void SetHidden(int64_t id, bool hidden) = 0;
    // From here to the commit, no other writer adds an entry.
    virtual void LockOutWriters() = 0;
    virtual void DeleteAll() = 0;
    // Entries with their own ids, dates and hidden flags.
    virtual void Import(const std::vector<StoredEntry> &entries) = 0;
    // After Import: new entries get ids above those imported, and the counter moves on with
    // visible as the number of visible entries.
    virtual void Imported(int64_t visible) = 0;
    // The refusal of a copy into a database that holds entries, without its ending.
    virtual std::string HoldsAlready(int64_t held) const = 0;
};

// Rolls back unless committed, so that a failure midway leaves nothing behind.
class SessionTransaction
{
public:
    // A snapshot.
    explicit SessionTransaction(StorageSession &session);
    // A write.
    SessionTransaction(StorageSession &session, std::optional<std::chrono::milliseconds> lockWait);
    ~SessionTransaction();
    SessionTransaction(const SessionTransaction &) = delete;
    SessionTransaction &operator=(const SessionTransaction &) = delete;
    void Commit();

private:
    StorageSession &m_session;
    bool m_done = false;
};

// Connections kept for reuse, one caller at a time on each. A connection goes back when its
// caller is done with it, unless it is lost or its caller left by an exception: what failed on
// it may have left it in a state the next caller must not meet.
template<typename Connection> class ConnectionPool
{
public:
    using Open = std::function<std::unique_ptr<Connection>()>;

    class Lease
    {
    public:
        Lease(ConnectionPool &pool, std::unique_ptr<Connection> connection)
            : m_pool(pool)
            , m_connection(std::move(connection))
        {
        }
        ~Lease()
        {
            if (std::uncaught_exceptions() == m_exceptions)
                m_pool.GiveBack(std::move(m_connection));
        }
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        Connection &operator*() const { return *m_connection; }
        Connection *operator->() const { return m_connection.get(); }

    private:
        ConnectionPool &m_pool;
        std::unique_ptr<Connection> m_connection;
        int m_exceptions = std::uncaught_exceptions();
    };

    explicit ConnectionPool(Open open)
        : m_open(std::move(open))
    {
    }

    // A pooled connection, or a new one when none is left.
    Lease Take()
    {
        {
            std::lock_guard lock(m_mutex);
            while (!m_idle.empty()) {
                auto c = std::move(m_idle.back());
                m_idle.pop_back();
                if (c->Healthy())
                    return Lease(*this, std::move(c));
            }
        }
        return Lease(*this, m_open());
    }

private:
    void GiveBack(std::unique_ptr<Connection> c)
    {
        if (!c->Healthy())
            return;
        std::lock_guard lock(m_mutex);
        m_idle.push_back(std::move(c));
    }

    Open m_open;
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Connection>> m_idle;
};

// The ranking over a backend's sessions: what each Storage call reads and writes, in which
// transaction, and how the answers are put together.
class StorageCore final : public Storage
{
public:
    using Open = ConnectionPool<StorageSession>::Open;

    // Readers take sessions of open from a pool. With a writer given, every write goes through it,
    // one at a time (a store with one write lock gains nothing from more); without, each write
    // takes a pooled session too. registrationLockWait is how long InsertBatch waits for a lock
    // until SetLockWait says otherwise, as the backend's BeginWrite understands it. interrupter
    // is what Interrupter gives. Creates the schema.
    StorageCore(Open open, std::unique_ptr<StorageSession> writer,
                std::chrono::milliseconds registrationLockWait,
                std::function<void()> interrupter = {});

    uint64_t InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                         const StillWanted &stillWanted) override;
    uint64_t InsertBatchUnflushed(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                                  const StillWanted &stillWanted) override;
    void SetLockWait(std::chrono::milliseconds wait) override;
    bool FlushesApart() const override { return m_writer && m_writer->FlushesApart(); }
    void Flush() override;
    Clock::time_point TidyUp(bool finishing) override;
    std::function<void()> Interrupter() override { return m_interrupter; }
    RankingSlice Ranked(int64_t offset, int64_t limit) override;
    std::optional<RankingSlice> RankedFrom(const RankingKey &start, bool inclusive, int64_t offset,
                                           int64_t limit, uint64_t version) override;
    std::vector<StoredEntry> RankedAfter(const RankingKey &start, bool inclusive,
                                         int64_t limit) override;
    std::vector<StoredEntry> RankedBefore(const RankingKey &start, int64_t limit) override;
    std::vector<StoredEntry> BestOfEach(const std::optional<RankingKey> &after,
                                        int64_t limit) override;
    RankingSlice RankedWithin(int64_t fromMs, int64_t toMs, int64_t offset, int64_t limit) override;
    std::vector<StoredEntry> RankedWithinAfter(int64_t fromMs, int64_t toMs,
                                               const RankingKey &start, bool inclusive,
                                               int64_t limit,
                                               std::optional<int64_t> periodEntries) override;
    std::vector<StoredEntry> RankedWithinBefore(int64_t fromMs, int64_t toMs,
                                                const RankingKey &start, int64_t limit,
                                                std::optional<int64_t> periodEntries) override;
    NameMatches FindByName(const std::string &part, int64_t offset, int64_t limit) override;
    std::vector<StoredEntry> VisibleByIds(const std::vector<int64_t> &ids) override;
    FiguresRead ReadFigures(const std::vector<int64_t> &bounds) override;
    FiguresAfter EntriesAfterId(int64_t id, int64_t limit) override;
    NamedEntries Named(const std::string &name) override;
    uint64_t Version() override;
    int64_t Hidden() override;
    void ProbeWrite(std::chrono::milliseconds lockWait) override;
    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override;
    bool SetHidden(int64_t id, bool hidden) override;
    EntryCounts Counts() override;
    EntryCounts ImportAll(EntryStream &source, bool replace) override;

private:
    // Fills a slice in; false when it is not wanted after all.
    using Fill = std::function<bool(StorageSession &, RankingSlice &)>;
    std::optional<RankingSlice> Snapshot(int64_t offset, const Fill &fill);
    // A seek within a period: seek reads it once the period is counted (which tells a backend
    // how to walk it) unless periodEntries says how many it holds; nothing when it is empty.
    using PeriodSeek =
        std::function<std::vector<StoredEntry>(StorageSession &, const PeriodRead &)>;
    std::vector<StoredEntry> SeekWithin(int64_t fromMs, int64_t toMs, int64_t limit,
                                        std::optional<int64_t> periodEntries,
                                        const PeriodSeek &seek);
    std::optional<RankingSlice> Read(int64_t offset, std::optional<uint64_t> version,
                                     const Fill &readRows);
    // Durable when it returns, unless durable is ByFlush.
    enum class Durable { AtCommit, ByFlush };
    template<typename Change>
    auto Write(std::optional<std::chrono::milliseconds> lockWait, const Change &change,
               Durable durable = Durable::AtCommit);
    uint64_t Insert(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                    const StillWanted &stillWanted, Durable durable);
    bool LogCopyDue();
    void CopyLogIn();
    // One part of a fold (see StorageSession::FoldNames); false once the fold is over.
    bool FoldNames(bool whole);

    std::mutex m_writeMutex;
    std::unique_ptr<StorageSession> m_writer;
    // The log's pages in the database when CopyLogIn last ended.
    std::atomic<std::size_t> m_logPagesCopied {0};
    // When the oldest entry not yet folded into the index on names was stored; none when all are.
    static constexpr Clock::rep kAllFolded = 0;
    std::atomic<Clock::rep> m_unfoldedSince {kAllFolded};
    // The fold under way, the tidying thread's own: what it takes in, none when there is none.
    std::optional<int64_t> m_foldingUpTo;
    std::atomic<int64_t> m_lockWait;
    std::function<void()> m_interrupter;
    // Declared last: the readers close before the writer.
    ConnectionPool<StorageSession> m_pool;
};

// Every entry of the ranking session reaches, read from one snapshot batchSize entries at a
// time. Refused (StorageError, naming the database as shown) when it holds no ranking.
std::unique_ptr<EntryStream> ReadRanking(std::unique_ptr<StorageSession> session,
                                         const std::string &shown, std::size_t batchSize);
