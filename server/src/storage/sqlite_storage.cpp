#include "storage/sqlite_storage.h"

#include "base/log.h"
#include "model/name_search.h"
#include "model/ranking_order.h"
#include "storage/storage_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <unordered_map>

namespace {

// A commit writes every index page its rows land on, and the names of a batch land on as many
// pages of the index on names as they are different names: that index cost a third of a
// registration's commit. So the writer's registrations are stored with named = 0, outside that
// index and in a small one of their own in id order (where a batch shares a page or two), and are
// moved into the index on names a few times a second, many to a page (FoldNames). Every other
// entry (imported, or of a database made before) has named = 1. A database that lacks the column
// gets it, every entry it holds named, and its index on names made anew to leave the unnamed
// ones out, once, in the schema's transaction.
constexpr const char *kTable = R"sql(
CREATE TABLE IF NOT EXISTS ranking_entry (
    id INTEGER PRIMARY KEY,
    points INTEGER NOT NULL,
    percent INTEGER NOT NULL,
    sex INTEGER NOT NULL,
    name BLOB NOT NULL,
    age BLOB NOT NULL,
    comment BLOB NOT NULL,
    registered_at INTEGER NOT NULL,
    hidden INTEGER NOT NULL DEFAULT 0,
    named INTEGER NOT NULL DEFAULT 1
);
)sql";
constexpr const char *kAddNamed = R"sql(
ALTER TABLE ranking_entry ADD COLUMN named INTEGER NOT NULL DEFAULT 1;
DROP INDEX IF EXISTS ranking_entry_name;
)sql";
constexpr const char *kSchema = R"sql(
CREATE INDEX IF NOT EXISTS ranking_entry_order
    ON ranking_entry (points DESC, registered_at, id) WHERE hidden = 0;
CREATE INDEX IF NOT EXISTS ranking_entry_registered
    ON ranking_entry (registered_at, points) WHERE hidden = 0;
CREATE INDEX IF NOT EXISTS ranking_entry_hidden ON ranking_entry (id) WHERE hidden = 1;
CREATE INDEX IF NOT EXISTS ranking_entry_name
    ON ranking_entry (name, registered_at, id) WHERE hidden = 0 AND named = 1;
CREATE INDEX IF NOT EXISTS ranking_entry_unnamed
    ON ranking_entry (id, name, points, registered_at) WHERE named = 0 AND hidden = 0;
CREATE TABLE IF NOT EXISTS ranking_change (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL,
    visible INTEGER NOT NULL
);
INSERT OR IGNORE INTO ranking_change VALUES (1, 0, 0);
CREATE TABLE IF NOT EXISTS ranking_probe (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    probed_at INTEGER NOT NULL
);
)sql";

// The SQL for "the entry under alias ranks before the entry e".
std::string Outranks(const std::string &alias)
{
    const std::string a = alias + ".";
    return "(" + a + "points > e.points OR (" + a + "points = e.points AND (" + a
        + "registered_at < e.registered_at OR (" + a + "registered_at = e.registered_at AND " + a
        + "id < e.id))))";
}

// The two orders a period can be read in.
constexpr const char *kByRank = "ranking_entry_order";
constexpr const char *kByDate = "ranking_entry_registered";

constexpr const char *kCountsSql = "SELECT count(*), coalesce(sum(hidden), 0) FROM ranking_entry";

constexpr int kBusyTimeoutMs = 10000;

// Less room than this on the database's file system is a full disk for /healthz. A probe's one
// small row can still go where an earlier write-ahead log had room when a registration's pages
// no longer fit, so the probe alone says "healthy" now and then on a full disk.
constexpr unsigned long long kLeastFreeBytes = 1 << 20;

// A wait for a lock in milliseconds as sqlite3_busy_timeout takes it: at least 1, since 0 would
// turn the wait off altogether.
int BusyTimeout(int64_t ms)
{
    return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

// How many virtual machine steps a statement takes between two looks at its deadline: a few
// microseconds of work.
constexpr int kStepsBetweenLooks = 1000;

// The failure of rc on db, naming the file: "attempt to write a readonly database" alone does not
// tell the operator which one. A lock another process held too long is StorageBusy.
[[noreturn]] void Fail(sqlite3 *db, int rc, std::string message = {})
{
    if (message.empty())
        message = (rc & 0xFF) == SQLITE_INTERRUPT
            ? "a read past its time limit was given up (is the disk hanging?)"
            : sqlite3_errmsg(db);
    const char *file = sqlite3_db_filename(db, "main");
    message = std::string("SQLite (") + (file && *file ? file : "database") + "): " + message;
    if ((rc & 0xFF) == SQLITE_BUSY)
        throw StorageBusy(message);
    throw StorageError(message);
}

// A reader's deadline, looked at between steps of its statement: a disk that answers each read
// slowly (a dying drive) or stalls between reads ends the statement, as PostgreSQL's reads end
// at their limit, instead of holding a page thread as long as the disk takes.
struct ReadDeadline
{
    std::chrono::milliseconds limit;
    std::chrono::steady_clock::time_point until;
};

int PastDeadline(void *context)
{
    return std::chrono::steady_clock::now() >= static_cast<ReadDeadline *>(context)->until ? 1 : 0;
}

class Statement
{
public:
    Statement(sqlite3 *db, const char *sql)
        : m_db(db)
    {
        if (const int rc =
                sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_stmt, nullptr);
            rc != SQLITE_OK)
            Fail(db, rc);
    }
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Rebinds from scratch; the statement is reset whether or not the last run finished.
    Statement &Reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return *this;
    }
    Statement &Bind(int index, int64_t value)
    {
        Check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    // A ranking key as ?1 (points), ?2 (registered_at) and ?3 (id), as every seek takes it.
    Statement &BindKey(const RankingKey &key)
    {
        return Bind(1, key.points).Bind(2, key.registeredAtMs).Bind(3, key.id);
    }
    Statement &BindText(int index, const std::string &text)
    {
        Check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement &BindBlob(int index, const std::string &bytes)
    {
        Check(sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // True while a row is there.
    bool Step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        Fail(m_db, rc);
    }
    int64_t Integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string Blob(int column) const
    {
        const void *data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(static_cast<const char *>(data), size) : std::string();
    }
    StoredEntry Entry() const
    {
        StoredEntry e;
        e.id = Integer(0);
        e.registration.points = static_cast<uint32_t>(Integer(1));
        e.registration.percent = static_cast<uint32_t>(Integer(2));
        e.registration.sex = static_cast<int>(Integer(3));
        e.registration.name = Blob(4);
        e.registration.age = Blob(5);
        e.registration.comment = Blob(6);
        e.registeredAtMs = Integer(7);
        e.hidden = Integer(8) != 0;
        return e;
    }

private:
    void Check(int rc)
    {
        if (rc != SQLITE_OK)
            Fail(m_db, rc);
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_stmt = nullptr;
};

void NameHoldsSql(sqlite3_context *context, int, sqlite3_value **values)
{
    const auto bytes = [&](int i) {
        const void *blob = sqlite3_value_blob(values[i]);
        return std::string_view(blob ? static_cast<const char *>(blob) : "",
                                static_cast<std::size_t>(sqlite3_value_bytes(values[i])));
    };
    sqlite3_result_int(context, NameHolds(bytes(0), bytes(1)) ? 1 : 0);
}

class Connection
{
public:
    enum class Mode { ReadWrite, ReadOnly };

    explicit Connection(const std::string &path, Mode mode = Mode::ReadWrite)
    {
        sqlite3 *db = nullptr;
        const int rc =
            sqlite3_open_v2(path.c_str(), &db,
                            (mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                                    : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
                                | SQLITE_OPEN_NOMUTEX,
                            nullptr);
        m_db.reset(db); // even a failed open gives a handle that must be closed
        if (rc != SQLITE_OK)
            throw StorageError("cannot open the database " + path + ": "
                               + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        // Another process (the operator command, a second reader) may hold the lock briefly.
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        Exec("PRAGMA synchronous = FULL");
        Exec("PRAGMA foreign_keys = ON");
        // The name search compares whole CP932 characters, which no built-in function does.
        if (const int created =
                sqlite3_create_function_v2(db, "name_holds", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                           nullptr, &NameHoldsSql, nullptr, nullptr, nullptr);
            created != SQLITE_OK)
            Fail(db, created);
    }

    void Exec(const char *sql)
    {
        Begin();
        char *error = nullptr;
        if (const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error);
            rc != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(m_db.get());
            sqlite3_free(error);
            Fail(m_db.get(), rc, std::move(message));
        }
    }
    // From here on, every statement begun on this connection ends with StorageError once it has
    // run for limit.
    void LimitReads(std::chrono::milliseconds limit)
    {
        m_deadline = std::make_unique<ReadDeadline>(ReadDeadline {limit, {}});
        sqlite3_progress_handler(m_db.get(), kStepsBetweenLooks, &PastDeadline, m_deadline.get());
    }
    // Starts the deadline of the statement that begins.
    void Begin()
    {
        if (m_deadline)
            m_deadline->until = std::chrono::steady_clock::now() + m_deadline->limit;
    }

    // Prepared once per connection and reused.
    Statement &Prepared(const char *sql)
    {
        Begin();
        auto &slot = m_statements[sql];
        if (!slot)
            slot = std::make_unique<Statement>(m_db.get(), sql);
        return slot->Reset();
    }
    sqlite3 *Handle() const { return m_db.get(); }

private:
    // sqlite3_close refuses a connection with statements left (SQLITE_BUSY) and leaves it open,
    // and with it the WAL file beside the database. Members are destroyed in reverse order, so the
    // statements below are finalized before this closes.
    struct Close
    {
        void operator()(sqlite3 *db) const
        {
            if (sqlite3_close(db) != SQLITE_OK)
                Log(Severity::Error,
                    std::string("the database did not close: ") + sqlite3_errmsg(db));
        }
    };
    std::unique_ptr<ReadDeadline> m_deadline; // outlives m_db, whose handler points at it
    std::unique_ptr<sqlite3, Close> m_db;
    std::unordered_map<const char *, std::unique_ptr<Statement>> m_statements;
};

// The first row's first two integers, zeros when there is no row.
std::pair<int64_t, int64_t> TwoOf(Statement &row)
{
    std::pair<int64_t, int64_t> both {0, 0};
    if (row.Step())
        both = {row.Integer(0), row.Integer(1)};
    row.Reset();
    return both;
}

int64_t CountOf(Statement &count)
{
    const int64_t n = count.Step() ? count.Integer(0) : 0;
    count.Reset();
    return n;
}

EntryCounts CountsOf(Statement &counts)
{
    const auto [total, hidden] = TwoOf(counts);
    return {total, hidden};
}

std::vector<StoredEntry> EntriesOf(Statement &rows)
{
    std::vector<StoredEntry> entries;
    while (rows.Step())
        entries.push_back(rows.Entry());
    return entries;
}

class SqliteSession final : public StorageSession
{
public:
    explicit SqliteSession(std::string path, Connection::Mode mode = Connection::Mode::ReadWrite)
        : m_path(std::move(path))
        , m_connection(m_path, mode)
    {
        // The file just opened: one removed or replaced at its path later is not where the
        // ranking would be found at the next start.
        struct stat st
        {
        };
        if (stat(m_path.c_str(), &st) == 0) {
            m_device = st.st_dev;
            m_inode = st.st_ino;
        }
    }

    // The writer's: WAL lets the readers' connections read while a write is in progress.
    void UseWriteAheadLog()
    {
        m_connection.Exec("PRAGMA journal_mode = WAL");
        Statement mode(m_connection.Handle(), "PRAGMA journal_mode");
        if (!mode.Step() || mode.Blob(0) != "wal")
            throw StorageError("the database " + m_path
                               + " cannot use write-ahead logging (is it on a network drive?)");
    }

    // The writer's, after UseWriteAheadLog: its commits do not wait for the disk (synchronous =
    // NORMAL in WAL mode still keeps the database whole), Flush makes them durable on the
    // caller's thread, and the log is copied into the database by CopyLogIn, never by a commit.
    void FlushApart()
    {
        m_connection.Exec("PRAGMA synchronous = NORMAL");
        // In place of SQLite's own hook, which would copy the log in during a commit.
        sqlite3_wal_hook(m_connection.Handle(), &CountLogPages, &m_logPages);
        m_flushesApart = true;
    }
    bool FlushesApart() const override { return m_flushesApart; }
    void Flush() override
    {
        if (!m_flushesApart)
            return;
        std::lock_guard lock(m_flushMutex);
        if (m_log < 0) {
            // The log is there from the first commit on, and stays while this connection is
            // open. Its folder's entry for it reaches the disk once, as its first flush would.
            const std::string log = m_path + "-wal";
            const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                throw StorageError(Where() + ": cannot open " + log + ": " + std::strerror(errno));
            if (fsync(fd) != 0 || !SyncFolder()) {
                const int error = errno;
                close(fd);
                throw StorageError(Where() + ": cannot flush " + log + ": " + std::strerror(error));
            }
            m_log = fd;
        } else if (fdatasync(m_log) != 0) {
            throw StorageError(Where() + ": cannot flush " + m_path
                               + "-wal: " + std::strerror(errno));
        }
    }
    void FlushDatabase() override { FlushFile(m_path); }
    std::size_t LogPages() const override { return static_cast<std::size_t>(m_logPages.load()); }
    std::size_t CopyLogIn() override
    {
        // PASSIVE: copies what no reader still needs from the log, and waits for no lock.
        int copied = 0;
        const int rc = sqlite3_wal_checkpoint_v2(m_connection.Handle(), nullptr,
                                                 SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied);
        if (rc != SQLITE_OK && rc != SQLITE_BUSY)
            Fail(m_connection.Handle(), rc);
        return static_cast<std::size_t>(std::max(copied, 0));
    }
    ~SqliteSession() override
    {
        if (m_log >= 0)
            close(m_log);
    }

    // A reader's: see Connection::LimitReads.
    void LimitReads(std::chrono::milliseconds limit) { m_connection.LimitReads(limit); }

    bool Healthy() const override { return true; }
    std::string Where() const override { return "SQLite (" + m_path + ")"; }

    void BeginSnapshot() override { m_connection.Exec("BEGIN"); }
    void BeginWrite(std::optional<std::chrono::milliseconds> lockWait) override
    {
        CheckFileIsAtItsPath();
        sqlite3_busy_timeout(m_connection.Handle(),
                             lockWait ? BusyTimeout(lockWait->count()) : kBusyTimeoutMs);
        m_connection.Exec("BEGIN IMMEDIATE");
    }
    void Commit() override
    {
        try {
            m_connection.Exec("COMMIT");
        } catch (const StorageError &) {
            // A commit that failed (a lock, a full disk) may leave the transaction open.
            Rollback();
            throw;
        }
    }
    void Rollback() noexcept override
    {
        m_connection.Begin();
        sqlite3_exec(m_connection.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    void CreateSchema() override
    {
        m_connection.Exec(kTable);
        if (CountOf(m_connection.Prepared(
                "SELECT count(*) FROM pragma_table_info('ranking_entry') WHERE name = 'named'"))
            == 0)
            m_connection.Exec(kAddNamed);
        m_connection.Exec(kSchema);
        // What a server stopped before it folded them in.
        while (FoldNames(std::numeric_limits<int64_t>::max(), 100000)) { }
    }

    ChangeRow Change() override
    {
        const auto [version, visible] = TwoOf(
            m_connection.Prepared("SELECT version, visible FROM ranking_change WHERE id = 1"));
        return {static_cast<uint64_t>(version), visible};
    }

    std::vector<StoredEntry> Rows(int64_t offset, int64_t limit) override
    {
        static const std::string sql =
            SelectEntries(std::string(" WHERE hidden = 0") + kRankingOrder + " LIMIT ?1 OFFSET ?2");
        return EntriesOf(m_connection.Prepared(sql.c_str()).Bind(1, limit).Bind(2, offset));
    }

    std::vector<StoredEntry> RowsFrom(const RankingKey &start, bool inclusive,
                                      int64_t limit) override
    {
        // "points <= ?1" lets the index seek; the rest only skips the start's ties before it.
        static const std::string head = SelectEntries(
            " WHERE hidden = 0 AND points <= ?1 AND (points < ?1 OR registered_at > ?2"
            " OR (registered_at = ?2 AND id ");
        static const std::string tail = std::string(" ?3))") + kRankingOrder + " LIMIT ?4";
        static const std::string from = head + ">=" + tail, after = head + ">" + tail;
        return EntriesOf(m_connection.Prepared(inclusive ? from.c_str() : after.c_str())
                             .BindKey(start)
                             .Bind(4, limit));
    }

    std::vector<StoredEntry> BestRows(const RankingKey &start, int64_t limit) override
    {
        // The ranking walked from start, each entry kept when no entry of its name ranks before
        // it (a look along the index on names, and along the few not folded into it yet).
        static const std::string text = SelectEntries(
            " AS e INDEXED BY ranking_entry_order WHERE hidden = 0 AND points <= ?1 AND (points < "
            "?1"
            " OR registered_at > ?2 OR (registered_at = ?2 AND id > ?3)) AND NOT EXISTS (SELECT 1"
            " FROM ranking_entry AS f INDEXED BY ranking_entry_name WHERE f.hidden = 0 AND"
            " f.named = 1 AND f.name = e.name AND "
            + Outranks("f")
            + ") AND NOT EXISTS (SELECT 1 FROM ranking_entry AS g INDEXED BY"
              " ranking_entry_unnamed WHERE g.named = 0 AND g.hidden = 0 AND g.name = e.name AND "
            + Outranks("g") + ")" + kRankingOrder + " LIMIT ?4");
        return EntriesOf(m_connection.Prepared(text.c_str()).BindKey(start).Bind(4, limit));
    }

    std::vector<StoredEntry> RowsBefore(const RankingKey &start, int64_t limit) override
    {
        // The ranking index walked backwards from start.
        static const std::string text = SelectEntries(
            " WHERE hidden = 0 AND points >= ?1 AND (points > ?1 OR registered_at < ?2"
            " OR (registered_at = ?2 AND id < ?3)) ORDER BY points, registered_at DESC, id DESC"
            " LIMIT ?4");
        return EntriesOf(m_connection.Prepared(text.c_str()).BindKey(start).Bind(4, limit));
    }

    int64_t TiesBefore(const StoredEntry &entry) override
    {
        return CountOf(
            m_connection
                .Prepared("SELECT count(*) FROM ranking_entry WHERE hidden = 0 AND points = ?1 "
                          "AND (registered_at < ?2 OR (registered_at = ?2 AND id < ?3))")
                .BindKey(KeyOf(entry)));
    }

    int64_t Between(int64_t low, int64_t high) override
    {
        return CountOf(m_connection
                           .Prepared("SELECT count(*) FROM ranking_entry WHERE "
                                     "hidden = 0 AND points > ?1 AND points <= ?2")
                           .Bind(1, low)
                           .Bind(2, high));
    }

    int64_t CountRegistered(int64_t fromMs, int64_t toMs, int64_t cap) override
    {
        return CountWithin(kByDate, fromMs, toMs, -1, cap);
    }

    std::vector<StoredEntry> PeriodRows(const PeriodRead &period) override
    {
        static const std::string tail =
            std::string(" WHERE hidden = 0 AND registered_at >= ?1 AND registered_at < ?2")
            + kRankingOrder + " LIMIT ?3 OFFSET ?4";
        static const std::string walk = SelectEntries(std::string(" INDEXED BY ") + kByRank + tail);
        static const std::string sort = SelectEntries(std::string(" INDEXED BY ") + kByDate + tail);
        return EntriesOf(m_connection.Prepared(Walked(period) ? walk.c_str() : sort.c_str())
                             .Bind(1, period.fromMs)
                             .Bind(2, period.toMs)
                             .Bind(3, period.limit)
                             .Bind(4, period.offset));
    }

    std::vector<StoredEntry> PeriodRowsFrom(const PeriodRead &period, const RankingKey &start,
                                            bool inclusive) override
    {
        // As RowsFrom, walking the ranking index or sorting the period's dates as PeriodRows does.
        const auto text = [](const char *index, const char *id) {
            return SelectEntries(
                std::string(" INDEXED BY ") + index
                + " WHERE hidden = 0 AND registered_at >= ?5 AND registered_at < ?6"
                  " AND points <= ?1 AND (points < ?1 OR registered_at > ?2 OR"
                  " (registered_at = ?2 AND id "
                + id + " ?3))" + kRankingOrder + " LIMIT ?4");
        };
        static const std::string walkFrom = text(kByRank, ">="), walkAfter = text(kByRank, ">"),
                                 sortFrom = text(kByDate, ">="), sortAfter = text(kByDate, ">");
        const bool walked = Walked(period);
        const std::string &sql =
            walked ? (inclusive ? walkFrom : walkAfter) : (inclusive ? sortFrom : sortAfter);
        return EntriesOf(m_connection.Prepared(sql.c_str())
                             .BindKey(start)
                             .Bind(4, period.limit)
                             .Bind(5, period.fromMs)
                             .Bind(6, period.toMs));
    }

    std::vector<StoredEntry> PeriodRowsBefore(const PeriodRead &period,
                                              const RankingKey &start) override
    {
        const auto text = [](const char *index) {
            return SelectEntries(
                std::string(" INDEXED BY ") + index
                + " WHERE hidden = 0 AND registered_at >= ?5 AND registered_at < ?6"
                  " AND points >= ?1 AND (points > ?1 OR registered_at < ?2 OR"
                  " (registered_at = ?2 AND id < ?3)) ORDER BY points,"
                  " registered_at DESC, id DESC LIMIT ?4");
        };
        static const std::string walk = text(kByRank), sort = text(kByDate);
        return EntriesOf(m_connection.Prepared(Walked(period) ? walk.c_str() : sort.c_str())
                             .BindKey(start)
                             .Bind(4, period.limit)
                             .Bind(5, period.fromMs)
                             .Bind(6, period.toMs));
    }

    int64_t PeriodAbove(const PeriodRead &period, uint32_t points) override
    {
        return CountWithin(Walked(period) ? kByRank : kByDate, period.fromMs, period.toMs, points,
                           INT64_MAX);
    }

    void FindNames(const std::string &part, int64_t offset, int64_t limit,
                   NameMatches &matches) override
    {
        matches.total = CountOf(m_connection
                                    .Prepared("SELECT count(*) FROM ranking_entry WHERE "
                                              "hidden = 0 AND name_holds(name, ?1)")
                                    .BindBlob(1, part));
        // One pass over the table and a sort of the matches: the order index would fetch every
        // row it walks from the table, a random read each.
        static const std::string sql =
            SelectEntries(std::string(" NOT INDEXED WHERE hidden = 0 AND name_holds(name, ?1)")
                          + kRankingOrder + " LIMIT ?2 OFFSET ?3");
        if (offset < matches.total)
            matches.entries = EntriesOf(m_connection.Prepared(sql.c_str())
                                            .BindBlob(1, part)
                                            .Bind(2, limit)
                                            .Bind(3, offset));
    }

    std::vector<StoredEntry> Visible(const std::vector<int64_t> &ids) override
    {
        // One statement an id, all from one snapshot.
        SessionTransaction t(*this);
        static const std::string sql = SelectEntries(" WHERE id = ?1 AND hidden = 0");
        std::vector<StoredEntry> entries;
        for (const int64_t id : ids) {
            Statement &row = m_connection.Prepared(sql.c_str());
            row.Bind(1, id);
            if (row.Step())
                entries.push_back(row.Entry());
            row.Reset();
        }
        t.Commit();
        return entries;
    }

    std::vector<PointsCount> PointsCounts(int64_t fromMs, int64_t toMs) override
    {
        // The whole ranking walks the order index, a period the one by date: both hold points.
        static const char *all = "SELECT points, count(*) FROM ranking_entry INDEXED BY "
                                 "ranking_entry_order WHERE hidden = 0 GROUP BY points "
                                 "ORDER BY points DESC";
        static const char *within = "SELECT points, count(*) FROM ranking_entry INDEXED BY "
                                    "ranking_entry_registered WHERE hidden = 0 AND registered_at "
                                    ">= ?1 AND registered_at < ?2 GROUP BY points "
                                    "ORDER BY points DESC";
        const bool whole = fromMs == INT64_MIN && toMs == INT64_MAX;
        Statement &counts = m_connection.Prepared(whole ? all : within);
        if (!whole)
            counts.Bind(1, fromMs).Bind(2, toMs);
        std::vector<PointsCount> found;
        while (counts.Step())
            found.push_back({static_cast<uint32_t>(counts.Integer(0)), counts.Integer(1)});
        return found;
    }

    std::vector<StoredEntry> Named(const std::string &name) override
    {
        // The named ones by a seek in the index on names, the few not yet folded in by their own
        // index.
        static const std::string sql =
            SelectEntries(" INDEXED BY ranking_entry_name WHERE hidden = 0 AND named = 1 AND "
                          "name = ?1")
            + " UNION ALL "
            + SelectEntries(" INDEXED BY ranking_entry_unnamed WHERE named = 0 AND hidden = 0 AND "
                            "name = ?1")
            + " ORDER BY registered_at, id";
        return EntriesOf(m_connection.Prepared(sql.c_str()).BindBlob(1, name));
    }

    int64_t Hidden() override
    {
        return CountOf(m_connection.Prepared(
            "SELECT count(*) FROM ranking_entry INDEXED BY ranking_entry_hidden WHERE hidden = 1"));
    }

    int64_t HiddenIdSum() override
    {
        return CountOf(m_connection.Prepared("SELECT coalesce(sum(id), 0) FROM ranking_entry "
                                             "INDEXED BY ranking_entry_hidden WHERE hidden = 1"));
    }

    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override
    {
        static const std::string sql = SelectEntries(" ORDER BY id DESC LIMIT ?1 OFFSET ?2");
        return EntriesOf(m_connection.Prepared(sql.c_str()).Bind(1, limit).Bind(2, offset));
    }

    EntryCounts Counts() override { return CountsOf(m_connection.Prepared(kCountsSql)); }

    std::set<std::string> RankingColumns() override
    {
        std::set<std::string> columns;
        for (Statement &names = m_connection.Prepared(
                 "SELECT 'ranking_entry.' || name FROM pragma_table_info('ranking_entry') UNION "
                 "ALL SELECT 'ranking_change.' || name FROM pragma_table_info('ranking_change')");
             names.Step();)
            columns.insert(names.Blob(0));
        return columns;
    }

    std::vector<StoredEntry> EntriesAfter(int64_t id, int64_t limit) override
    {
        static const std::string sql = SelectEntries(" WHERE id > ?1 ORDER BY id LIMIT ?2");
        return EntriesOf(m_connection.Prepared(sql.c_str()).Bind(1, id).Bind(2, limit));
    }

    std::vector<int64_t> Insert(const std::vector<NewEntry> &entries) override
    {
        std::vector<int64_t> ids;
        ids.reserve(entries.size());
        // The new row's id is the connection's last: RETURNING would cost a result row and a
        // second step a registration.
        for (const NewEntry &e : entries) {
            m_connection
                .Prepared("INSERT INTO ranking_entry (points, percent, sex, name, age, comment, "
                          "registered_at, named) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)")
                .Bind(1, e.registration.points)
                .Bind(2, e.registration.percent)
                .Bind(3, e.registration.sex)
                .BindBlob(4, e.registration.name)
                .BindBlob(5, e.registration.age)
                .BindBlob(6, e.registration.comment)
                .Bind(7, e.registeredAtMs)
                .Step();
            ids.push_back(sqlite3_last_insert_rowid(m_connection.Handle()));
        }
        return ids;
    }

    bool FoldsNames() const override { return true; }
    int64_t LastId() override
    {
        return CountOf(m_connection.Prepared("SELECT coalesce(max(id), 0) FROM ranking_entry"));
    }
    bool FoldNames(int64_t upToId, int64_t count) override
    {
        // The names up to the count-th of those waiting, so that each part takes its own pages
        // of the index on names, with every row of the part that lands on each.
        Statement &last = m_connection.Prepared(
            "SELECT name FROM ranking_entry INDEXED BY ranking_entry_unnamed WHERE named = 0 AND "
            "hidden = 0 AND id <= ?1 ORDER BY name LIMIT 1 OFFSET ?2");
        if (!last.Bind(1, upToId).Bind(2, count - 1).Step()) {
            last.Reset();
            m_connection
                .Prepared("UPDATE ranking_entry SET named = 1 WHERE id IN (SELECT id FROM "
                          "ranking_entry INDEXED BY ranking_entry_unnamed WHERE named = 0 AND "
                          "hidden = 0 AND id <= ?1)")
                .Bind(1, upToId)
                .Step();
            return false;
        }
        const std::string upToName = last.Blob(0);
        last.Reset();
        m_connection
            .Prepared("UPDATE ranking_entry SET named = 1 WHERE id IN (SELECT id FROM "
                      "ranking_entry INDEXED BY ranking_entry_unnamed WHERE named = 0 AND "
                      "hidden = 0 AND id <= ?1 AND name <= ?2)")
            .Bind(1, upToId)
            .BindBlob(2, upToName)
            .Step();
        return true;
    }

    std::optional<uint64_t> Bump(int64_t visibleChange) override
    {
        Statement &bump = m_connection.Prepared(
            "UPDATE ranking_change SET version = version + 1, visible = visible + ?1 "
            "WHERE id = 1 RETURNING version");
        if (!bump.Bind(1, visibleChange).Step())
            return std::nullopt;
        const uint64_t version = bump.Integer(0);
        bump.Step();
        return version;
    }

    void Probe(int64_t nowMs) override
    {
        CheckRoom();
        // A row rewritten as it was would not reach the disk (SQLite skips an unchanged row): the
        // probe's own row takes the time instead.
        m_connection.Prepared("INSERT OR REPLACE INTO ranking_probe VALUES (1, ?1)")
            .Bind(1, nowMs)
            .Step();
    }

    std::optional<bool> HiddenFlag(int64_t id) override
    {
        // Nobody else writes until the commit: the write transaction holds the file's lock.
        Statement &find = m_connection.Prepared("SELECT hidden FROM ranking_entry WHERE id = ?1");
        if (!find.Bind(1, id).Step())
            return std::nullopt;
        const bool hidden = find.Integer(0) != 0;
        find.Reset();
        return hidden;
    }

    void SetHidden(int64_t id, bool hidden) override
    {
        m_connection.Prepared("UPDATE ranking_entry SET hidden = ?1 WHERE id = ?2")
            .Bind(1, hidden ? 1 : 0)
            .Bind(2, id)
            .Step();
    }

    // The write transaction holds the file's one write lock already.
    void LockOutWriters() override { }

    void DeleteAll() override { m_connection.Exec("DELETE FROM ranking_entry"); }

    void Import(const std::vector<StoredEntry> &entries) override
    {
        for (const StoredEntry &e : entries) {
            m_connection
                .Prepared("INSERT INTO ranking_entry (id, points, percent, sex, name, age, "
                          "comment, registered_at, hidden) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                .Bind(1, e.id)
                .Bind(2, e.registration.points)
                .Bind(3, e.registration.percent)
                .Bind(4, e.registration.sex)
                .BindBlob(5, e.registration.name)
                .BindBlob(6, e.registration.age)
                .BindBlob(7, e.registration.comment)
                .Bind(8, e.registeredAtMs)
                .Bind(9, e.hidden ? 1 : 0)
                .Step();
        }
    }

    // A new entry's id follows the largest there is by itself (INTEGER PRIMARY KEY).
    void Imported(int64_t visible) override
    {
        m_connection
            .Prepared("UPDATE ranking_change SET version = version + 1, visible = ?1 WHERE id = 1")
            .Bind(1, visible)
            .Step();
    }

    std::string HoldsAlready(int64_t held) const override
    {
        return Where() + ": holds " + std::to_string(held) + " entries already";
    }

private:
    // Entries of [from, to) with more points than a given number (-1: all of them), at most cap
    // of them, by the index given.
    int64_t CountWithin(const char *index, int64_t from, int64_t to, int64_t points, int64_t cap)
    {
        const std::string sql =
            std::string("SELECT count(*) FROM (SELECT 1 FROM ranking_entry INDEXED BY ") + index
            + " WHERE hidden = 0 AND registered_at >= ?1 AND registered_at < ?2 AND points > ?3 "
              "LIMIT ?4)";
        m_connection.Begin();
        Statement statement(m_connection.Handle(), sql.c_str());
        return CountOf(statement.Bind(1, from).Bind(2, to).Bind(3, points).Bind(4, cap));
    }

    // Walking the ranking order and skipping the entries of other dates reaches the end of the
    // page after about (offset + limit) / share entries; reading the period by its dates sorts
    // all of it. The planner knows neither without statistics, so the cheaper is chosen here, a
    // sort counted at a few steps an entry.
    static bool Walked(const PeriodRead &p)
    {
        return (p.offset + p.limit) * p.allVisible <= 4 * p.visible * p.visible;
    }

    // Throws unless the file at the path is still the one this connection writes to: what it
    // stored after an "rm" would be gone at the next start, and "OK." would be a lie.
    void CheckFileIsAtItsPath() const
    {
        struct stat st
        {
        };
        if (stat(m_path.c_str(), &st) != 0 || st.st_dev != m_device || st.st_ino != m_inode)
            throw StorageError(Where()
                               + ": the database file is no longer the one at its path (deleted "
                                 "or replaced); nothing is stored until the server is restarted");
    }

    // Throws when the file system of the database has less than kLeastFreeBytes left for us.
    void CheckRoom() const
    {
        const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
        struct statvfs vfs
        {
        };
        if (statvfs(folder.empty() ? "." : folder.c_str(), &vfs) != 0)
            return;
        // Root may write into the blocks kept for it; anyone else may not.
        const unsigned long long blocks = geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
        const unsigned long long free = blocks * vfs.f_frsize;
        if (free < kLeastFreeBytes)
            throw StorageError(Where() + ": the disk is full (" + std::to_string(free / 1024)
                               + " KB free)");
    }

    static int CountLogPages(void *pages, sqlite3 *, const char *, int count)
    {
        static_cast<std::atomic<int> *>(pages)->store(count);
        return SQLITE_OK;
    }

    void FlushFile(const std::string &path) const
    {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool flushed = fd >= 0 && fdatasync(fd) == 0;
        const int error = errno;
        if (fd >= 0)
            close(fd);
        if (!flushed)
            throw StorageError(Where() + ": cannot flush " + path + ": " + std::strerror(error));
    }

    bool SyncFolder() const
    {
        const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
        const int fd =
            open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return false;
        const bool synced = fsync(fd) == 0;
        close(fd);
        return synced;
    }

    std::string m_path;
    Connection m_connection;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    bool m_flushesApart = false;
    std::atomic<int> m_logPages {0};
    std::mutex m_flushMutex;
    int m_log = -1; // the log, opened at the first Flush
};

} // namespace

EntryCounts BackUpSqliteDatabase(const std::string &path, const std::string &file)
{
    if (!std::filesystem::is_regular_file(path))
        throw StorageError("there is no database " + path);
    // Made here, empty, so that no file that appears meanwhile is ever overwritten or removed;
    // VACUUM INTO writes into an empty file.
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == EEXIST)
            throw StorageError(file + " exists already: a backup never overwrites a file");
        throw StorageError("cannot create " + file + ": " + std::strerror(errno));
    }
    close(fd);
    std::error_code ec;
    try {
        // VACUUM INTO reads in one transaction, so the copy is the database as it stood at one
        // moment however much a running server writes meanwhile.
        Connection source(path);
        Statement into(source.Handle(), "VACUUM INTO ?1");
        into.BindText(1, file).Step();
    } catch (const StorageError &) {
        std::filesystem::remove(file, ec); // what a failed VACUUM INTO left half-written
        throw;
    }
    Connection copy(file);
    Statement counts(copy.Handle(), kCountsSql);
    return CountsOf(counts);
}

std::unique_ptr<EntryStream> ReadSqliteRanking(const std::string &path, std::size_t batchSize)
{
    if (!std::filesystem::is_regular_file(path))
        throw StorageError("there is no database " + path);
    return ReadRanking(std::make_unique<SqliteSession>(path, Connection::Mode::ReadOnly), path,
                       batchSize);
}

std::unique_ptr<Storage> OpenSqliteStorage(const std::string &path,
                                           std::chrono::milliseconds readLimit)
{
    const std::filesystem::path file(path);
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path()))
        throw StorageError("cannot open the database " + path + ": its folder does not exist");
    auto writer = std::make_unique<SqliteSession>(path);
    writer->UseWriteAheadLog();
    writer->FlushApart();
    return std::make_unique<StorageCore>(
        [path, readLimit] {
            auto reader = std::make_unique<SqliteSession>(path);
            reader->LimitReads(readLimit);
            return reader;
        },
        std::move(writer), std::chrono::milliseconds(kBusyTimeoutMs));
}
