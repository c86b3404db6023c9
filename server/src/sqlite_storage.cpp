#include "sqlite_storage.h"

#include "log.h"
#include "name_search.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <unistd.h>
#include <unordered_map>

namespace {

constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ranking_entry (
    id INTEGER PRIMARY KEY,
    points INTEGER NOT NULL,
    percent INTEGER NOT NULL,
    sex INTEGER NOT NULL,
    name BLOB NOT NULL,
    age BLOB NOT NULL,
    comment BLOB NOT NULL,
    registered_at INTEGER NOT NULL,
    hidden INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS ranking_entry_order
    ON ranking_entry (points DESC, registered_at, id) WHERE hidden = 0;
CREATE INDEX IF NOT EXISTS ranking_entry_registered
    ON ranking_entry (registered_at, points) WHERE hidden = 0;
CREATE INDEX IF NOT EXISTS ranking_entry_hidden ON ranking_entry (id) WHERE hidden = 1;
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

constexpr const char *kEntryColumns =
    "id, points, percent, sex, name, age, comment, registered_at, hidden";

// The two orders a period can be read in.
constexpr const char *kByRank = "ranking_entry_order";
constexpr const char *kByDate = "ranking_entry_registered";

constexpr const char *kCountsSql = "SELECT count(*), coalesce(sum(hidden), 0) FROM ranking_entry";

constexpr int kBusyTimeoutMs = 10000;

// A wait for a lock in milliseconds as sqlite3_busy_timeout takes it: at least 1, since 0 would
// turn the wait off altogether.
int BusyTimeout(int64_t ms)
{
    return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The failure of rc on db, naming the file: "attempt to write a readonly database" alone does not
// tell the operator which one. A lock another process held too long is StorageBusy.
[[noreturn]] void Fail(sqlite3 *db, int rc, std::string message = {})
{
    if (message.empty())
        message = sqlite3_errmsg(db);
    const char *file = sqlite3_db_filename(db, "main");
    message = std::string("SQLite (") + (file && *file ? file : "database") + "): " + message;
    if ((rc & 0xFF) == SQLITE_BUSY)
        throw StorageBusy(message);
    throw StorageError(message);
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
    Statement &reset()
    {
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        return *this;
    }
    Statement &bind(int index, int64_t value)
    {
        check(sqlite3_bind_int64(m_stmt, index, value));
        return *this;
    }
    Statement &bindText(int index, const std::string &text)
    {
        check(sqlite3_bind_text(m_stmt, index, text.data(), static_cast<int>(text.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    Statement &bindBlob(int index, const std::string &bytes)
    {
        check(sqlite3_bind_blob(m_stmt, index, bytes.data(), static_cast<int>(bytes.size()),
                                SQLITE_TRANSIENT));
        return *this;
    }
    // True while a row is there.
    bool step()
    {
        const int rc = sqlite3_step(m_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        Fail(m_db, rc);
    }
    int64_t integer(int column) const { return sqlite3_column_int64(m_stmt, column); }
    std::string blob(int column) const
    {
        const void *data = sqlite3_column_blob(m_stmt, column);
        const int size = sqlite3_column_bytes(m_stmt, column);
        return data ? std::string(static_cast<const char *>(data), size) : std::string();
    }
    StoredEntry entry() const
    {
        StoredEntry e;
        e.id = integer(0);
        e.registration.points = static_cast<uint32_t>(integer(1));
        e.registration.percent = static_cast<uint32_t>(integer(2));
        e.registration.sex = static_cast<int>(integer(3));
        e.registration.name = blob(4);
        e.registration.age = blob(5);
        e.registration.comment = blob(6);
        e.registeredAtMs = integer(7);
        e.hidden = integer(8) != 0;
        return e;
    }

private:
    void check(int rc)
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
        exec("PRAGMA synchronous = FULL");
        exec("PRAGMA foreign_keys = ON");
        // The name search compares whole CP932 characters, which no built-in function does.
        if (const int created =
                sqlite3_create_function_v2(db, "name_holds", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                           nullptr, &NameHoldsSql, nullptr, nullptr, nullptr);
            created != SQLITE_OK)
            Fail(db, created);
    }

    void exec(const char *sql)
    {
        char *error = nullptr;
        if (const int rc = sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &error);
            rc != SQLITE_OK) {
            std::string message = error ? error : sqlite3_errmsg(m_db.get());
            sqlite3_free(error);
            Fail(m_db.get(), rc, std::move(message));
        }
    }
    // Prepared once per connection and reused.
    Statement &statement(const char *sql)
    {
        auto &slot = m_statements[sql];
        if (!slot)
            slot = std::make_unique<Statement>(m_db.get(), sql);
        return slot->reset();
    }
    sqlite3 *handle() const { return m_db.get(); }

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
    std::unique_ptr<sqlite3, Close> m_db;
    std::unordered_map<const char *, std::unique_ptr<Statement>> m_statements;
};

// Rolls back unless committed, so a failure midway leaves nothing behind.
class Transaction
{
public:
    Transaction(Connection &c, const char *begin)
        : m_connection(c)
    {
        m_connection.exec(begin);
    }
    ~Transaction()
    {
        if (!m_done)
            sqlite3_exec(m_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit()
    {
        m_connection.exec("COMMIT");
        m_done = true;
    }

private:
    Connection &m_connection;
    bool m_done = false;
};

int64_t CountOf(Statement &count)
{
    const int64_t n = count.step() ? count.integer(0) : 0;
    count.reset();
    return n;
}

EntryCounts CountsOf(Statement &counts)
{
    EntryCounts result;
    if (counts.step()) {
        result.total = counts.integer(0);
        result.hidden = counts.integer(1);
    }
    counts.reset();
    return result;
}

// A read-only connection of its own with one read transaction open from the first read to the
// end, so every batch comes from the same snapshot while others go on writing, and nothing of the
// file (its tables, its journal mode) is ever changed.
class SqliteEntryStream final : public EntryStream
{
public:
    SqliteEntryStream(const std::string &path, std::size_t batchSize)
        : m_connection(path, Connection::Mode::ReadOnly)
        , m_batchSize(std::max<std::size_t>(1, batchSize))
    {
        m_connection.exec("BEGIN");
        std::set<std::string> columns;
        for (Statement &names = m_connection.statement(
                 "SELECT 'ranking_entry.' || name FROM pragma_table_info('ranking_entry') UNION "
                 "ALL SELECT 'ranking_change.' || name FROM pragma_table_info('ranking_change')");
             names.step();)
            columns.insert(names.blob(0));
        CheckIsRanking(path, columns);
        m_counts = CountsOf(m_connection.statement(kCountsSql));
        static const std::string sql =
            std::string("SELECT ") + kEntryColumns + " FROM ranking_entry ORDER BY id";
        m_rows = &m_connection.statement(sql.c_str());
    }
    ~SqliteEntryStream() override
    {
        m_rows->reset();
        sqlite3_exec(m_connection.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    bool Next(std::vector<StoredEntry> &batch) override
    {
        batch.clear();
        // A finished statement stepped again would start over.
        while (!m_finished && batch.size() < m_batchSize) {
            if (m_rows->step())
                batch.push_back(m_rows->entry());
            else
                m_finished = true;
        }
        return !batch.empty();
    }
    EntryCounts Counts() const override { return m_counts; }

private:
    Connection m_connection;
    std::size_t m_batchSize;
    EntryCounts m_counts;
    Statement *m_rows = nullptr;
    bool m_finished = false;
};

class SqliteStorage final : public Storage
{
public:
    explicit SqliteStorage(std::string path)
        : m_path(std::move(path))
        , m_writer(m_path)
    {
        m_writer.exec("PRAGMA journal_mode = WAL");
        {
            Statement mode(m_writer.handle(), "PRAGMA journal_mode");
            if (!mode.step() || mode.blob(0) != "wal")
                throw StorageError("the database " + m_path
                                   + " cannot use write-ahead logging (is it on a network drive?)");
        }
        Transaction t(m_writer, "BEGIN IMMEDIATE");
        m_writer.exec(kSchema);
        t.commit();
    }

    void SetLockWait(std::chrono::milliseconds wait) override
    {
        m_lockWait = BusyTimeout(wait.count());
    }

    uint64_t InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids,
                         const StillWanted &stillWanted) override
    {
        std::lock_guard lock(m_writeMutex);
        ids.clear();
        sqlite3_busy_timeout(m_writer.handle(), m_lockWait);
        Transaction t(m_writer, "BEGIN IMMEDIATE");
        for (const NewEntry &e : entries) {
            Statement &insert = m_writer.statement(
                "INSERT INTO ranking_entry (points, percent, sex, name, age, comment, "
                "registered_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) RETURNING id");
            insert.bind(1, e.registration.points)
                .bind(2, e.registration.percent)
                .bind(3, e.registration.sex)
                .bindBlob(4, e.registration.name)
                .bindBlob(5, e.registration.age)
                .bindBlob(6, e.registration.comment)
                .bind(7, e.registeredAtMs);
            if (!insert.step())
                throw StorageError("SQLite (" + m_path + "): the insert gave no id");
            ids.push_back(insert.integer(0));
            insert.step();
        }
        Statement &bump = m_writer.statement(
            "UPDATE ranking_change SET version = version + 1, visible = visible + ?1 "
            "WHERE id = 1 RETURNING version");
        bump.bind(1, static_cast<int64_t>(entries.size()));
        if (!bump.step())
            throw StorageError("SQLite (" + m_path + "): the change counter is missing");
        const uint64_t version = bump.integer(0);
        bump.step();
        if (stillWanted && !stillWanted())
            throw StorageBusy("SQLite (" + m_path + "): the batch was no longer wanted");
        t.commit();
        return version;
    }

    RankingSlice Ranked(int64_t offset, int64_t limit) override
    {
        return *Read(offset, std::nullopt, [&](Connection &reader, RankingSlice &slice) {
            static const std::string sql = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry WHERE hidden = 0"
                  " ORDER BY points DESC, registered_at, id LIMIT ?1 OFFSET ?2";
            // Past the end there is nothing to walk the index for.
            if (offset < slice.visible)
                ReadRows(reader.statement(sql.c_str()).bind(1, limit).bind(2, offset), slice);
        });
    }

    std::optional<RankingSlice> RankedFrom(const RankingKey &start, bool inclusive, int64_t offset,
                                           int64_t limit, uint64_t version) override
    {
        return Read(offset, version, [&](Connection &reader, RankingSlice &slice) {
            // "points <= ?1" lets the index seek; the rest only skips the start's ties before it.
            static const std::string head = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry WHERE hidden = 0 AND points <= ?1 AND (points < ?1 OR "
                  "registered_at > ?2 OR (registered_at = ?2 AND id ";
            static const std::string tail =
                " ?3)) ORDER BY points DESC, registered_at, id LIMIT ?4";
            static const std::string from = head + ">=" + tail, after = head + ">" + tail;
            ReadRows(reader.statement(inclusive ? from.c_str() : after.c_str())
                         .bind(1, start.points)
                         .bind(2, start.registeredAtMs)
                         .bind(3, start.id)
                         .bind(4, limit),
                     slice);
        });
    }

    RankingSlice RankedWithin(int64_t fromMs, int64_t toMs, int64_t offset, int64_t limit) override
    {
        auto reader = takeReader();
        RankingSlice slice;
        slice.offset = offset;
        {
            Transaction t(*reader, "BEGIN");
            Statement &change =
                reader->statement("SELECT version, visible FROM ranking_change WHERE id = 1");
            int64_t allVisible = 0;
            if (change.step()) {
                slice.version = change.integer(0);
                allVisible = change.integer(1);
            }
            change.reset();
            // Entries of [from, to) with more points than a given number (-1: all of them), at
            // most cap of them, by the index given.
            const auto count = [&](const char *index, int64_t from, int64_t to, int64_t points,
                                   int64_t cap) {
                const std::string sql = std::string("SELECT count(*) FROM (SELECT 1 FROM "
                                                    "ranking_entry INDEXED BY ")
                    + index
                    + " WHERE hidden = 0 AND registered_at >= ?1 AND registered_at < ?2 AND "
                      "points > ?3 LIMIT ?4)";
                Statement statement(reader->handle(), sql.c_str());
                return CountOf(statement.bind(1, from).bind(2, to).bind(3, points).bind(4, cap));
            };
            // Counting a period takes over 100 ms a million entries. One that holds nearly all of
            // the ranking is counted by what lies outside it, the counter's total giving the rest;
            // either side is tried up to a bound before the period is walked in full.
            constexpr int64_t kProbe = 20000;
            slice.visible = count(kByDate, fromMs, toMs, -1, kProbe);
            if (slice.visible == kProbe) {
                const int64_t outside = count(kByDate, INT64_MIN, fromMs, -1, kProbe)
                    + count(kByDate, toMs, INT64_MAX, -1, kProbe);
                slice.visible = outside < kProbe ? allVisible - outside
                                                 : count(kByDate, fromMs, toMs, -1, INT64_MAX);
            }
            // Walking the ranking order and skipping the entries of other dates reaches the end of
            // the page after about (offset + limit) / share entries; reading the period by its
            // dates sorts all of it. The planner knows neither without statistics, so the cheaper
            // is chosen here, a sort counted at a few steps an entry.
            const bool large = (offset + limit) * allVisible <= 4 * slice.visible * slice.visible;
            static const std::string tail =
                " WHERE hidden = 0 AND registered_at >= ?1 AND registered_at < ?2"
                " ORDER BY points DESC, registered_at, id LIMIT ?3 OFFSET ?4";
            static const std::string walk = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry INDEXED BY " + kByRank + tail;
            static const std::string sort = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry INDEXED BY " + kByDate + tail;
            if (offset < slice.visible)
                ReadRows(reader->statement(large ? walk.c_str() : sort.c_str())
                             .bind(1, fromMs)
                             .bind(2, toMs)
                             .bind(3, limit)
                             .bind(4, offset),
                         slice);
            // The first entry of the first page has none above it.
            if (!slice.entries.empty() && offset > 0)
                slice.aboveFirst = count(large ? kByRank : kByDate, fromMs, toMs,
                                         slice.entries.front().registration.points, INT64_MAX);
            t.commit();
        }
        giveBack(std::move(reader));
        return slice;
    }

    NameMatches FindByName(const std::string &part, int64_t offset, int64_t limit) override
    {
        auto reader = takeReader();
        NameMatches matches;
        {
            Transaction t(*reader, "BEGIN");
            matches.total = CountOf(reader
                                        ->statement("SELECT count(*) FROM ranking_entry WHERE "
                                                    "hidden = 0 AND name_holds(name, ?1)")
                                        .bindBlob(1, part));
            // One pass over the table and a sort of the matches: the order index would fetch
            // every row it walks from the table, a random read each.
            static const std::string sql = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry NOT INDEXED WHERE hidden = 0 AND name_holds(name, ?1)"
                  " ORDER BY points DESC, registered_at, id LIMIT ?2 OFFSET ?3";
            if (offset < matches.total) {
                Statement &rows = reader->statement(sql.c_str());
                rows.bindBlob(1, part).bind(2, limit).bind(3, offset);
                while (rows.step())
                    matches.entries.push_back(rows.entry());
            }
            matches.ranks = OverallRanks(matches.entries, [&](int64_t low, int64_t high) {
                return CountOf(reader
                                   ->statement("SELECT count(*) FROM ranking_entry WHERE "
                                               "hidden = 0 AND points > ?1 AND points <= ?2")
                                   .bind(1, low)
                                   .bind(2, high));
            });
            t.commit();
        }
        giveBack(std::move(reader));
        return matches;
    }

    std::vector<StoredEntry> VisibleByIds(const std::vector<int64_t> &ids) override
    {
        auto reader = takeReader();
        std::vector<StoredEntry> entries;
        {
            Transaction t(*reader, "BEGIN");
            static const std::string sql = std::string("SELECT ") + kEntryColumns
                + " FROM ranking_entry WHERE id = ?1 AND hidden = 0";
            for (const int64_t id : ids) {
                Statement &row = reader->statement(sql.c_str());
                row.bind(1, id);
                if (row.step())
                    entries.push_back(row.entry());
                row.reset();
            }
            t.commit();
        }
        giveBack(std::move(reader));
        return entries;
    }

    int64_t Hidden() override
    {
        auto reader = takeReader();
        const int64_t hidden = CountOf(
            reader->statement("SELECT count(*) FROM ranking_entry INDEXED BY ranking_entry_hidden "
                              "WHERE hidden = 1"));
        giveBack(std::move(reader));
        return hidden;
    }

    void ProbeWrite(std::chrono::milliseconds lockWait) override
    {
        std::lock_guard lock(m_writeMutex);
        sqlite3_busy_timeout(m_writer.handle(), BusyTimeout(lockWait.count()));
        Transaction t(m_writer, "BEGIN IMMEDIATE");
        // A row rewritten as it was would not reach the disk (SQLite skips an unchanged row): the
        // probe's own row takes the time instead.
        m_writer.statement("INSERT OR REPLACE INTO ranking_probe VALUES (1, ?1)")
            .bind(1, NowMs())
            .step();
        t.commit();
    }

    uint64_t Version() override
    {
        auto reader = takeReader();
        Statement &change = reader->statement("SELECT version FROM ranking_change WHERE id = 1");
        const uint64_t version = change.step() ? change.integer(0) : 0;
        change.reset();
        giveBack(std::move(reader));
        return version;
    }

    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override
    {
        auto reader = takeReader();
        static const std::string sql = std::string("SELECT ") + kEntryColumns
            + " FROM ranking_entry ORDER BY id DESC LIMIT ?1 OFFSET ?2";
        Statement &rows = reader->statement(sql.c_str());
        rows.bind(1, limit).bind(2, offset);
        std::vector<StoredEntry> entries;
        while (rows.step())
            entries.push_back(rows.entry());
        giveBack(std::move(reader));
        return entries;
    }

    bool SetHidden(int64_t id, bool hidden) override
    {
        std::lock_guard lock(m_writeMutex);
        sqlite3_busy_timeout(m_writer.handle(), kBusyTimeoutMs);
        Transaction t(m_writer, "BEGIN IMMEDIATE");
        Statement &find = m_writer.statement("SELECT hidden FROM ranking_entry WHERE id = ?1");
        find.bind(1, id);
        if (!find.step())
            return false;
        const bool was = find.integer(0) != 0;
        find.reset();
        if (was != hidden) {
            m_writer.statement("UPDATE ranking_entry SET hidden = ?1 WHERE id = ?2")
                .bind(1, hidden ? 1 : 0)
                .bind(2, id)
                .step();
            m_writer
                .statement("UPDATE ranking_change SET version = version + 1, "
                           "visible = visible + ?1 WHERE id = 1")
                .bind(1, hidden ? -1 : 1)
                .step();
        }
        t.commit();
        return true;
    }

    EntryCounts Counts() override
    {
        auto reader = takeReader();
        const EntryCounts counts = CountsOf(reader->statement(kCountsSql));
        giveBack(std::move(reader));
        return counts;
    }

    EntryCounts ImportAll(EntryStream &source, bool replace) override
    {
        std::lock_guard lock(m_writeMutex);
        sqlite3_busy_timeout(m_writer.handle(), kBusyTimeoutMs);
        Transaction t(m_writer, "BEGIN IMMEDIATE");
        if (replace)
            m_writer.exec("DELETE FROM ranking_entry");
        else if (const int64_t held = CountsOf(m_writer.statement(kCountsSql)).total; held > 0)
            throw StorageError("SQLite (" + m_path + "): holds " + std::to_string(held)
                               + " entries already; nothing was copied");
        std::vector<StoredEntry> batch;
        while (source.Next(batch)) {
            for (const StoredEntry &e : batch) {
                m_writer
                    .statement("INSERT INTO ranking_entry (id, points, percent, sex, name, age, "
                               "comment, registered_at, hidden) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                    .bind(1, e.id)
                    .bind(2, e.registration.points)
                    .bind(3, e.registration.percent)
                    .bind(4, e.registration.sex)
                    .bindBlob(5, e.registration.name)
                    .bindBlob(6, e.registration.age)
                    .bindBlob(7, e.registration.comment)
                    .bind(8, e.registeredAtMs)
                    .bind(9, e.hidden ? 1 : 0)
                    .step();
            }
        }
        const EntryCounts stored = CountsOf(m_writer.statement(kCountsSql));
        CheckCopiedCounts(stored, source.Counts());
        // A server on this database reloads its copy of the top on the new counter.
        m_writer
            .statement("UPDATE ranking_change SET version = version + 1, visible = ?1 WHERE id = 1")
            .bind(1, stored.total - stored.hidden)
            .step();
        t.commit();
        return stored;
    }

private:
    static void ReadRows(Statement &rows, RankingSlice &slice)
    {
        while (rows.step())
            slice.entries.push_back(rows.entry());
    }

    // One read transaction, so the counter, the rows and the count of ties come from one
    // snapshot: the counter and the number of visible entries, then the rows that readRows
    // fills in, then the ties that give the first row its rank. With version given, nullopt
    // (and no rows read) when the counter is no longer there.
    template<typename ReadRowsOf>
    std::optional<RankingSlice> Read(int64_t offset, std::optional<uint64_t> version,
                                     const ReadRowsOf &readRows)
    {
        auto reader = takeReader();
        std::optional<RankingSlice> result;
        {
            Transaction t(*reader, "BEGIN");
            RankingSlice slice;
            slice.offset = offset;
            Statement &change =
                reader->statement("SELECT version, visible FROM ranking_change WHERE id = 1");
            if (change.step()) {
                slice.version = change.integer(0);
                slice.visible = change.integer(1);
            }
            change.step();
            if (!version || *version == slice.version) {
                readRows(*reader, slice);
                if (!slice.entries.empty() && offset > 0) {
                    // The entries with more points are those before offset less the first one's
                    // ties before it: counting those takes a few index steps, where counting the
                    // ones with more points would walk the whole index up to offset again.
                    const StoredEntry &first = slice.entries.front();
                    Statement &ties = reader->statement(
                        "SELECT count(*) FROM ranking_entry WHERE hidden = 0 AND points = ?1 AND "
                        "(registered_at < ?2 OR (registered_at = ?2 AND id < ?3))");
                    ties.bind(1, first.registration.points)
                        .bind(2, first.registeredAtMs)
                        .bind(3, first.id);
                    ties.step();
                    slice.aboveFirst = offset - ties.integer(0);
                    ties.step();
                }
                result = std::move(slice);
            }
            t.commit();
        }
        giveBack(std::move(reader));
        return result;
    }

    std::unique_ptr<Connection> takeReader()
    {
        {
            std::lock_guard lock(m_poolMutex);
            if (!m_readers.empty()) {
                auto c = std::move(m_readers.back());
                m_readers.pop_back();
                return c;
            }
        }
        return std::make_unique<Connection>(m_path);
    }
    void giveBack(std::unique_ptr<Connection> c)
    {
        std::lock_guard lock(m_poolMutex);
        m_readers.push_back(std::move(c));
    }

    std::string m_path;
    std::atomic<int> m_lockWait {kBusyTimeoutMs};
    std::mutex m_writeMutex;
    Connection m_writer;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_readers;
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
        Statement into(source.handle(), "VACUUM INTO ?1");
        into.bindText(1, file).step();
    } catch (const StorageError &) {
        std::filesystem::remove(file, ec); // what a failed VACUUM INTO left half-written
        throw;
    }
    Connection copy(file);
    Statement counts(copy.handle(), kCountsSql);
    return CountsOf(counts);
}

std::unique_ptr<EntryStream> ReadSqliteRanking(const std::string &path, std::size_t batchSize)
{
    if (!std::filesystem::is_regular_file(path))
        throw StorageError("there is no database " + path);
    return std::make_unique<SqliteEntryStream>(path, batchSize);
}

std::unique_ptr<Storage> OpenSqliteStorage(const std::string &path)
{
    const std::filesystem::path file(path);
    if (file.has_parent_path() && !std::filesystem::is_directory(file.parent_path()))
        throw StorageError("cannot open the database " + path + ": its folder does not exist");
    return std::make_unique<SqliteStorage>(path);
}
