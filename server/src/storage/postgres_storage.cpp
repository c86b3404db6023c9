#include "storage/postgres_storage.h"

#include "base/log.h"
#include "model/name_search.h"
#include "storage/storage_core.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <libpq-fe.h>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char *kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ranking_entry (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    points INTEGER NOT NULL,
    percent INTEGER NOT NULL,
    sex INTEGER NOT NULL,
    name BYTEA NOT NULL,
    age BYTEA NOT NULL,
    comment BYTEA NOT NULL,
    registered_at BIGINT NOT NULL,
    hidden BOOLEAN NOT NULL DEFAULT FALSE
);
CREATE INDEX IF NOT EXISTS ranking_entry_order
    ON ranking_entry (points DESC, registered_at, id) WHERE NOT hidden;
CREATE INDEX IF NOT EXISTS ranking_entry_registered
    ON ranking_entry (registered_at, points) WHERE NOT hidden;
CREATE INDEX IF NOT EXISTS ranking_entry_hidden ON ranking_entry (id) WHERE hidden;
CREATE INDEX IF NOT EXISTS ranking_entry_name
    ON ranking_entry (name, registered_at, id) WHERE NOT hidden;
CREATE TABLE IF NOT EXISTS ranking_change (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version BIGINT NOT NULL,
    visible BIGINT NOT NULL
);
INSERT INTO ranking_change VALUES (1, 0, 0) ON CONFLICT DO NOTHING;
CREATE TABLE IF NOT EXISTS ranking_probe (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    probed_at BIGINT NOT NULL
);
)sql";

// Every relation of the schema above: when all of them are there (and the counter's row), the
// start-up takes no lock at all. CREATE INDEX IF NOT EXISTS asks for a lock on ranking_entry even
// when the index exists, and so waits behind any transaction that wrote an entry; one left open
// by a client that went silent would hold every starting server.
constexpr const char *kSchemaRelations[] = {
    "ranking_entry",        "ranking_entry_order", "ranking_entry_registered",
    "ranking_entry_hidden", "ranking_entry_name",  "ranking_change",
    "ranking_probe"};

// Every statement the store runs; each connection prepares them once.
struct Sql
{
    const char *name;
    const char *text;
};
const Sql kInsert {"insert",
                   "INSERT INTO ranking_entry (points, percent, sex, name, age, comment, "
                   "registered_at) VALUES ($1::integer, $2::integer, $3::integer, $4::bytea, "
                   "$5::bytea, $6::bytea, $7::bigint) RETURNING id"};
const Sql kBump {"bump",
                 "UPDATE ranking_change SET version = version + 1, visible = visible + "
                 "$1::bigint WHERE id = 1 RETURNING version"};
const Sql kChange {"change", "SELECT version, visible FROM ranking_change WHERE id = 1"};
const std::string kRowsText = SelectEntries(std::string(" WHERE NOT hidden") + kRankingOrder
                                            + " LIMIT $1::bigint OFFSET $2::bigint");
const Sql kRows {"rows", kRowsText.c_str()};
// A seek to a known entry: "points <= $1" lets the index seek, the rest skips the start's ties
// before it.
const std::string kFromHead =
    SelectEntries(" WHERE NOT hidden AND points <= $1::integer AND (points < $1::integer"
                  " OR registered_at > $2::bigint OR (registered_at = $2::bigint AND id ");
const std::string kFromTail = std::string(" $3::bigint))") + kRankingOrder + " LIMIT $4::bigint";
const std::string kFromText = kFromHead + ">=" + kFromTail;
const std::string kAfterText = kFromHead + ">" + kFromTail;
const Sql kRowsFrom {"rows_from", kFromText.c_str()};
const Sql kRowsAfter {"rows_after", kAfterText.c_str()};
// The same seek backwards: the ranking index walked from start towards the top.
const std::string kBeforeText =
    SelectEntries(" WHERE NOT hidden AND points >= $1::integer AND (points > $1::integer"
                  " OR registered_at < $2::bigint OR (registered_at = $2::bigint AND id <"
                  " $3::bigint)) ORDER BY points, registered_at DESC, id DESC LIMIT $4::bigint");
const Sql kRowsBefore {"rows_before", kBeforeText.c_str()};
// The ranking walked from a key, each entry kept when no entry of its name ranks before it.
const std::string kBestText =
    SelectEntries(" AS e WHERE NOT hidden AND points <= $1::integer AND (points < $1::integer"
                  " OR registered_at > $2::bigint OR (registered_at = $2::bigint AND id >"
                  " $3::bigint)) AND NOT EXISTS (SELECT 1 FROM ranking_entry AS f WHERE NOT"
                  " f.hidden AND f.name = e.name AND (f.points > e.points OR (f.points = e.points"
                  " AND (f.registered_at < e.registered_at OR (f.registered_at = e.registered_at"
                  " AND f.id < e.id)))))")
    + kRankingOrder + " LIMIT $4::bigint";
const Sql kBestRows {"best_rows", kBestText.c_str()};
const Sql kTiesBefore {
    "ties_before",
    "SELECT count(*) FROM ranking_entry WHERE NOT hidden AND points = $1::integer "
    "AND (registered_at < $2::bigint OR (registered_at = $2::bigint AND id < "
    "$3::bigint))"};
const std::string kNewestText =
    SelectEntries(" ORDER BY id DESC LIMIT $1::bigint OFFSET $2::bigint");
const Sql kNewest {"newest", kNewestText.c_str()};
const Sql kFindForUpdate {"find",
                          "SELECT hidden FROM ranking_entry WHERE id = $1::bigint FOR UPDATE"};
const Sql kPeriodAbove {"period_above",
                        "SELECT count(*) FROM ranking_entry WHERE NOT hidden AND registered_at >= "
                        "$1::bigint AND registered_at < $2::bigint AND points > $3::integer"};
const Sql kCountRegistered {"count_registered",
                            "SELECT count(*) FROM (SELECT 1 FROM ranking_entry WHERE NOT hidden "
                            "AND registered_at >= $1::bigint AND registered_at < $2::bigint "
                            "LIMIT $3::bigint) AS capped"};
const std::string kPeriodRowsText =
    SelectEntries(std::string(" WHERE NOT hidden AND registered_at >= $1::bigint"
                              " AND registered_at < $2::bigint")
                  + kRankingOrder + " LIMIT $3::bigint OFFSET $4::bigint");
const Sql kPeriodRows {"period_rows", kPeriodRowsText.c_str()};
// The seeks of kRowsFrom and kRowsBefore within a period; the plan made for the values chooses
// between walking the ranking index and sorting the period's dates.
const std::string kPeriodHead =
    SelectEntries(" WHERE NOT hidden AND registered_at >= $5::bigint AND registered_at < $6::bigint"
                  " AND points <= $1::integer AND (points < $1::integer OR registered_at >"
                  " $2::bigint OR (registered_at = $2::bigint AND id ");
const std::string kPeriodFromText = kPeriodHead + ">=" + kFromTail;
const std::string kPeriodAfterText = kPeriodHead + ">" + kFromTail;
const Sql kPeriodRowsFrom {"period_rows_from", kPeriodFromText.c_str()};
const Sql kPeriodRowsAfter {"period_rows_after", kPeriodAfterText.c_str()};
const std::string kPeriodBeforeText = SelectEntries(
    " WHERE NOT hidden AND registered_at >= $5::bigint AND registered_at < $6::bigint AND points"
    " >= $1::integer AND (points > $1::integer OR registered_at < $2::bigint OR (registered_at ="
    " $2::bigint AND id < $3::bigint)) ORDER BY points, registered_at DESC, id DESC LIMIT"
    " $4::bigint");
const Sql kPeriodRowsBefore {"period_rows_before", kPeriodBeforeText.c_str()};
// A name search's candidates: every entry whose name, shown with PostgreSQL's "escape" encoding
// and its ASCII letters folded to lower case (the "C" collation's folding, whatever the
// database's locale), holds the search shown the same way. They are every entry the search finds
// and a few more (a double-byte character's second byte taken for a letter), which NameHolds
// drops.
const std::string kNameCandidatesText = SelectEntries(
    std::string(" WHERE NOT hidden AND lower(encode(name, 'escape') COLLATE \"C\") LIKE $1::text")
    + kRankingOrder);
const Sql kNameCandidates {"name_candidates", kNameCandidatesText.c_str()};
const std::string kVisibleByIdText = SelectEntries(" WHERE id = ANY($1::bigint[]) AND NOT hidden");
const Sql kVisibleById {"visible_by_id", kVisibleByIdText.c_str()};
const Sql kBetween {"between",
                    "SELECT count(*) FROM ranking_entry WHERE NOT hidden AND points > "
                    "$1::integer AND points <= $2::integer"};
const Sql kHidden {"hidden", "SELECT count(*) FROM ranking_entry WHERE hidden"};
const Sql kHiddenIdSum {"hidden_id_sum",
                        "SELECT coalesce(sum(id), 0)::bigint FROM ranking_entry WHERE hidden"};
const Sql kPointsCounts {"points_counts",
                         "SELECT points, count(*) FROM ranking_entry WHERE NOT hidden AND "
                         "registered_at >= $1::bigint AND registered_at < $2::bigint "
                         "GROUP BY points ORDER BY points DESC"};
const std::string kNamedText =
    SelectEntries(" WHERE NOT hidden AND name = $1::bytea ORDER BY registered_at, id");
const Sql kNamed {"named", kNamedText.c_str()};
const Sql kProbe {"probe",
                  "INSERT INTO ranking_probe VALUES (1, $1::bigint) ON CONFLICT (id) DO UPDATE "
                  "SET probed_at = excluded.probed_at"};
const Sql kColumns {"columns",
                    "SELECT table_name || '.' || column_name FROM information_schema.columns "
                    "WHERE table_schema = current_schema() "
                    "AND table_name IN ('ranking_entry', 'ranking_change')"};
const Sql kCounts {"counts", "SELECT count(*), count(*) FILTER (WHERE hidden) FROM ranking_entry"};
const std::string kAfterIdText =
    SelectEntries(" WHERE id > $1::bigint ORDER BY id LIMIT $2::bigint");
const Sql kAfterId {"after_id", kAfterIdText.c_str()};
const Sql kImport {"import",
                   "INSERT INTO ranking_entry (id, points, percent, sex, name, age, comment, "
                   "registered_at, hidden) OVERRIDING SYSTEM VALUE VALUES ($1::bigint, "
                   "$2::integer, $3::integer, $4::integer, $5::bytea, $6::bytea, $7::bytea, "
                   "$8::bigint, $9::boolean)"};
const Sql kSetVisible {"set_visible",
                       "UPDATE ranking_change SET version = version + 1, visible = $1::bigint "
                       "WHERE id = 1"};
const Sql kSchemaPresent {"schema_present",
                          "SELECT count(*) FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace "
                          "n ON n.oid = c.relnamespace WHERE n.nspname = current_schema() AND "
                          "c.relname = ANY($1::text[])"};
const Sql kChangeRowThere {"change_row_there", "SELECT count(*) FROM ranking_change WHERE id = 1"};
const Sql kWritable {"writable",
                     "SELECT NOT pg_is_in_recovery() AND "
                     "current_setting('transaction_read_only') = 'off'"};
const Sql kSetHidden {"set_hidden",
                      "UPDATE ranking_entry SET hidden = $1::boolean WHERE id = $2::bigint"};

// The LIKE pattern (backslash escaping) of the name search's candidates: part as the encoding
// shows it (a zero byte and every byte from 0x80 as \ooo, a backslash doubled), letters in lower
// case, anywhere in the name.
std::string LikePattern(const std::string &part)
{
    std::string shown;
    for (const char c : part) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == 0 || byte >= 0x80) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            shown += octal;
        } else if (c == '\\') {
            shown += "\\\\";
        } else {
            shown += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
    }
    std::string pattern = "%";
    for (const char c : shown) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

class Result
{
public:
    explicit Result(PGresult *r)
        : m_result(r)
    {
    }
    ~Result() { PQclear(m_result); }
    Result(Result &&other) noexcept
        : m_result(std::exchange(other.m_result, nullptr))
    {
    }
    Result &operator=(Result &&other) noexcept
    {
        std::swap(m_result, other.m_result);
        return *this;
    }

    const PGresult *Raw() const { return m_result; }
    int Rows() const { return PQntuples(m_result); }
    // Binary results: integers arrive in network byte order.
    int64_t Integer(int row, int column) const
    {
        const char *v = PQgetvalue(m_result, row, column);
        switch (PQgetlength(m_result, row, column)) {
        case 1:
            return static_cast<unsigned char>(v[0]);
        case 2: {
            int16_t x;
            std::memcpy(&x, v, 2);
            return static_cast<int16_t>(be16toh(x));
        }
        case 4: {
            int32_t x;
            std::memcpy(&x, v, 4);
            return static_cast<int32_t>(be32toh(x));
        }
        case 8: {
            int64_t x;
            std::memcpy(&x, v, 8);
            return static_cast<int64_t>(be64toh(x));
        }
        default:
            throw StorageError("PostgreSQL: an integer of unexpected size");
        }
    }
    std::string Bytes(int row, int column) const
    {
        return std::string(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
    }
    StoredEntry Entry(int row) const
    {
        StoredEntry e;
        e.id = Integer(row, 0);
        e.registration.points = static_cast<uint32_t>(Integer(row, 1));
        e.registration.percent = static_cast<uint32_t>(Integer(row, 2));
        e.registration.sex = static_cast<int>(Integer(row, 3));
        e.registration.name = Bytes(row, 4);
        e.registration.age = Bytes(row, 5);
        e.registration.comment = Bytes(row, 6);
        e.registeredAtMs = Integer(row, 7);
        e.hidden = Integer(row, 8) != 0;
        return e;
    }

private:
    PGresult *m_result;
};

// Parameters: integers as text, byte strings as binary (no escaping, no encoding on the way).
class Params
{
public:
    Params &Text(int64_t value)
    {
        m_store.push_back(std::to_string(value));
        m_formats.push_back(0);
        return *this;
    }
    Params &Literal(std::string value)
    {
        m_store.push_back(std::move(value));
        m_formats.push_back(0);
        return *this;
    }
    Params &Binary(const std::string &bytes)
    {
        m_store.push_back(bytes);
        m_formats.push_back(1);
        return *this;
    }
    Params &Boolean(bool value)
    {
        m_store.push_back(value ? "true" : "false");
        m_formats.push_back(0);
        return *this;
    }
    void Fill()
    {
        m_values.clear();
        m_lengths.clear();
        for (const std::string &s : m_store) {
            m_values.push_back(s.data());
            m_lengths.push_back(static_cast<int>(s.size()));
        }
    }
    int Count() const { return static_cast<int>(m_store.size()); }
    const char *const *Values() const { return m_values.data(); }
    const int *Lengths() const { return m_lengths.data(); }
    const int *Formats() const { return m_formats.data(); }

private:
    std::vector<std::string> m_store;
    std::vector<const char *> m_values;
    std::vector<int> m_lengths;
    std::vector<int> m_formats;
};

// The schema's IF NOT EXISTS makes the server say "relation ... already exists, skipping" at every
// start: those notices are dropped, anything else goes to standard error as libpq would print it.
void OnNotice(void *, const PGresult *notice)
{
    const char *state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    for (const char *exists : {"42P07", "42P06", "42710"}) // relation, schema, object
        if (state && std::strcmp(state, exists) == 0)
            return;
    Log(Severity::Warning, std::string("PostgreSQL: ") + PQresultErrorMessage(notice));
}

using Clock = std::chrono::steady_clock;

// How long one host may take to take a connection when the address sets no connect_timeout: a
// host that is down without a word (no answer at all, as a machine that lost its power) must not
// keep the next host from being tried, and libpq applies no connect_timeout to a connection made
// without blocking.
constexpr auto kHostLimit = std::chrono::seconds(2);
// How long a read (or any statement outside a write transaction) may wait for its answer: a
// connection whose server went away without closing it must not hold a thread for ever.
constexpr auto kCallLimit = std::chrono::seconds(15);
// A registration's transaction ends this long after its lock wait: when it is a lock that holds
// it, the server's lock_timeout answers first; whatever else holds it (a commit waiting for a
// synchronous standby that is not there, a connection that died without a word) ends the
// connection there.
constexpr auto kPastLockWait = std::chrono::milliseconds(500);
// A rollback, which may come when the transaction it ends has used up its time.
constexpr auto kRollbackLimit = std::chrono::seconds(1);
// The server's own sessions end on the database's side too when the server gives them up or its
// host goes silent: a transaction whose client stopped talking is ended after this long idle (a
// registration's transaction is never idle longer than a round trip, and its lock wait is 5 s at
// most), and a peer that acknowledges nothing for this long, or answers no keepalive, ends the
// connection on both sides.
constexpr auto kIdleInTransaction = std::chrono::seconds(10);
constexpr auto kUnacknowledged = std::chrono::seconds(10);
constexpr int kKeepaliveIdle = 5, kKeepaliveInterval = 2, kKeepaliveCount = 3; // seconds, probes
// The start-up's schema step: how long it waits for a lock (only an older or a new database needs
// one) and how long its statements may take (adding an index to a large table takes seconds).
constexpr auto kSchemaLockWait = std::chrono::seconds(5);
constexpr auto kSchemaStatementLimit = std::chrono::seconds(120);
// How long a start-up waits for a database that takes writes (one reached through a proxy that
// still counts a standby as up, a failover under way, the schema's lock held elsewhere), trying
// again every kStartRetry, before it gives up.
constexpr auto kStartWait = std::chrono::seconds(60);
constexpr auto kStartRetry = std::chrono::seconds(1);
// After every host failed, new connections are refused at once for this long, doubled at each
// failure up to the last: a database that is away costs an attempt every so often, not one a
// registration, and one that is back is found within a second.
constexpr auto kFirstRetry = std::chrono::milliseconds(100);
constexpr auto kLastRetry = std::chrono::milliseconds(1000);

std::string FirstLine(std::string text)
{
    const auto end = text.find('\n');
    if (end != std::string::npos)
        text.erase(end);
    return text;
}

std::string Milliseconds(Clock::duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

std::vector<std::string> SplitList(const char *list)
{
    std::vector<std::string> items;
    if (!list || !*list)
        return items;
    std::string item;
    for (const char *c = list;; ++c) {
        if (*c == ',' || *c == '\0') {
            items.push_back(item);
            item.clear();
            if (*c == '\0')
                return items;
        } else {
            item += *c;
        }
    }
}

enum class Waited { Ready, TimedOut, Interrupted };

// Waits until fd is ready for events, until (nullopt: no limit) or the interruption, whichever
// comes first.
Waited Await(int fd, short events, std::optional<Clock::time_point> until, int interruption)
{
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {interruption, POLLIN, 0}};
        int timeout = -1;
        if (until) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now());
            if (left.count() <= 0)
                return Waited::TimedOut;
            timeout = static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX));
        }
        const int ready = poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            throw StorageError(std::string("PostgreSQL: poll: ") + std::strerror(errno));
        if (fds[1].revents)
            return Waited::Interrupted;
        if (ready > 0)
            return Waited::Ready; // an error or a hang-up too: libpq finds out which
    }
}

// Where a store's connections go, shared by all of them. Each host of the address is tried with
// a limit of its own, the one that took the last connection first (it is the primary until a
// failover says otherwise); libpq itself turns away a standby when the address asks for
// target_session_attrs=read-write. Nothing here blocks: every wait also ends when the store is
// interrupted, so a stopping server never waits for a database that does not answer.
class Connector
{
public:
    // idleInTransaction: how long the database lets a transaction of these connections stand
    // idle; 0 for no limit.
    explicit Connector(const std::string &uri,
                       std::chrono::milliseconds idleInTransaction = kIdleInTransaction)
        : m_interruption(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
        , m_idleInTransaction(idleInTransaction)
    {
        if (m_interruption < 0)
            throw StorageError(std::string("PostgreSQL: eventfd: ") + std::strerror(errno));
        char *error = nullptr;
        PQconninfoOption *options = PQconninfoParse(uri.c_str(), &error);
        if (!options) {
            const std::string message = error ? FirstLine(error) : "out of memory";
            PQfreemem(error);
            close(m_interruption);
            throw StorageError("cannot connect to PostgreSQL: " + message);
        }
        std::vector<std::string> hosts, addresses, ports;
        for (const PQconninfoOption *o = options; o->keyword; ++o) {
            if (!o->val)
                continue;
            const std::string keyword = o->keyword;
            if (keyword == "host")
                hosts = SplitList(o->val);
            else if (keyword == "hostaddr")
                addresses = SplitList(o->val);
            else if (keyword == "port")
                ports = SplitList(o->val);
            else
                m_options.emplace_back(keyword, o->val);
            if (keyword == "connect_timeout" && std::atoi(o->val) > 0)
                // libpq's own rule: anything below 2 s is taken as 2 s.
                m_hostLimit = std::chrono::seconds(std::max(2, std::atoi(o->val)));
        }
        PQconninfoFree(options);
        // Unless the address says otherwise: a connection whose peer went silent ends.
        const std::pair<const char *, std::string> defaults[] = {
            {"keepalives", "1"},
            {"keepalives_idle", std::to_string(kKeepaliveIdle)},
            {"keepalives_interval", std::to_string(kKeepaliveInterval)},
            {"keepalives_count", std::to_string(kKeepaliveCount)},
            {"tcp_user_timeout",
             std::to_string(std::chrono::milliseconds(kUnacknowledged).count())}};
        for (const auto &given : defaults)
            if (std::none_of(m_options.begin(), m_options.end(),
                             [&](const auto &o) { return o.first == given.first; }))
                m_options.emplace_back(given.first, given.second);
        const std::size_t count = std::max<std::size_t>({1, hosts.size(), addresses.size()});
        for (std::size_t i = 0; i < count; ++i)
            m_hosts.push_back({i < hosts.size() ? hosts[i] : std::string(),
                               i < addresses.size() ? addresses[i] : std::string(),
                               ports.size() == 1      ? ports[0]
                                   : i < ports.size() ? ports[i]
                                                      : std::string()});
    }
    ~Connector() { close(m_interruption); }
    Connector(const Connector &) = delete;
    Connector &operator=(const Connector &) = delete;

    // Ends every wait of the store's connections, now and from now on.
    void Interrupt()
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_interruption, &one, sizeof one);
    }
    int Interruption() const { return m_interruption; }
    std::chrono::milliseconds IdleInTransaction() const { return m_idleInTransaction; }

    // A connection to the first host that takes it; throws StorageError naming why each failed.
    PGconn *Connect()
    {
        std::size_t first;
        {
            std::lock_guard lock(m_mutex);
            if (Clock::now() < m_retryAt)
                Fail("cannot connect to PostgreSQL: " + m_lastError, m_lastNotWritable);
            first = m_preferred;
        }
        std::string errors;
        bool notWritable = false;
        for (std::size_t k = 0; k < m_hosts.size(); ++k) {
            const std::size_t i = (first + k) % m_hosts.size();
            std::string error;
            if (PGconn *conn = Attempt(m_hosts[i], error, notWritable)) {
                std::lock_guard lock(m_mutex);
                m_preferred = i;
                m_retryWait = Clock::duration::zero();
                return conn;
            }
            errors += (errors.empty() ? "" : "; ") + error;
        }
        std::lock_guard lock(m_mutex);
        m_retryWait = m_retryWait == Clock::duration::zero()
            ? Clock::duration(kFirstRetry)
            : std::min<Clock::duration>(2 * m_retryWait, kLastRetry);
        m_retryAt = Clock::now() + m_retryWait;
        m_lastError = errors;
        m_lastNotWritable = notWritable;
        Fail("cannot connect to PostgreSQL: " + errors, notWritable);
    }

private:
    struct Host
    {
        std::string host, address, port;
    };

    [[noreturn]] static void Fail(const std::string &message, bool notWritable)
    {
        if (notWritable)
            throw StorageNotWritable(message);
        throw StorageError(message);
    }

    // Whether a host's refusal is one that passes by itself: a standby turned away by
    // target_session_attrs, or a server starting up, recovering or shutting down (57P03 and
    // the shutdown's 57P01), as during a failover. libpq gives these no code of their own.
    static bool PassesBy(const std::string &error)
    {
        for (const char *words : {"session is read-only", "hot standby mode",
                                  "the database system is", "server is not in hot standby"})
            if (error.find(words) != std::string::npos)
                return true;
        return false;
    }

    // The connection to host, or null with error set (and notWritable when the refusal passes
    // by itself).
    PGconn *Attempt(const Host &host, std::string &error, bool &notWritable)
    {
        std::vector<const char *> keywords, values;
        for (const auto &[keyword, value] : m_options) {
            keywords.push_back(keyword.c_str());
            values.push_back(value.c_str());
        }
        for (const auto &[keyword, value] :
             {std::pair {"host", &host.host}, {"hostaddr", &host.address}, {"port", &host.port}})
            if (!value->empty()) {
                keywords.push_back(keyword);
                values.push_back(value->c_str());
            }
        keywords.push_back(nullptr);
        values.push_back(nullptr);
        std::unique_ptr<PGconn, decltype(&PQfinish)> conn(
            PQconnectStartParams(keywords.data(), values.data(), 0), &PQfinish);
        if (!conn) {
            error = "out of memory";
            return nullptr;
        }
        const auto until = Clock::now() + m_hostLimit;
        PostgresPollingStatusType status =
            PQstatus(conn.get()) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
        while (status != PGRES_POLLING_OK && status != PGRES_POLLING_FAILED) {
            const Waited waited =
                Await(PQsocket(conn.get()), status == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                      until, m_interruption);
            if (waited == Waited::Interrupted)
                throw StorageError("PostgreSQL: the server is stopping");
            if (waited == Waited::TimedOut) {
                error = HostName(host) + ": no connection within " + Milliseconds(m_hostLimit);
                return nullptr;
            }
            status = PQconnectPoll(conn.get());
        }
        if (status == PGRES_POLLING_FAILED) {
            error = FirstLine(PQerrorMessage(conn.get()));
            notWritable = notWritable || PassesBy(PQerrorMessage(conn.get()));
            return nullptr;
        }
        return conn.release();
    }

    static std::string HostName(const Host &host)
    {
        const std::string name = host.host.empty() ? host.address : host.host;
        return "\"" + (name.empty() ? std::string("localhost") : name) + "\""
            + (host.port.empty() ? std::string() : ", port " + host.port);
    }

    int m_interruption;
    std::chrono::milliseconds m_idleInTransaction;
    std::vector<std::pair<std::string, std::string>> m_options; // host, hostaddr and port aside
    std::vector<Host> m_hosts;
    Clock::duration m_hostLimit = kHostLimit;
    std::mutex m_mutex;
    std::size_t m_preferred = 0;
    Clock::time_point m_retryAt;
    Clock::duration m_retryWait = Clock::duration::zero();
    std::string m_lastError;
    bool m_lastNotWritable = false;
};

// One connection, every call of which sends without blocking and waits with a limit: a database
// that stops answering (a commit waiting for a synchronous standby, a server gone without closing
// its connections) ends the connection at the limit instead of holding the caller for ever.
class Connection
{
public:
    explicit Connection(std::shared_ptr<Connector> connector)
        : m_connector(std::move(connector))
        , m_conn(m_connector->Connect())
    {
        PQsetNoticeReceiver(m_conn.get(), &OnNotice, nullptr);
        if (PQsetnonblocking(m_conn.get(), 1) != 0)
            throw StorageError("PostgreSQL: " + LastError());
        // A commit returns only once it is flushed, whatever the server's default.
        Exec("SET synchronous_commit = on");
        // Each statement is planned for its own values. A plan for any values, which the server
        // takes after five runs of a statement when it looks no dearer, guesses a period's share
        // of the ranking and sorts a period holding a million entries for one page: 400 ms
        // against 5.
        Exec("SET plan_cache_mode = force_custom_plan");
        // The database's side of a silent peer: the backend ends a transaction left idle, and a
        // connection whose client acknowledges nothing, or answers no keepalive, by itself.
        Exec(("SET idle_in_transaction_session_timeout = "
              + std::to_string(m_connector->IdleInTransaction().count())
              + "; SET tcp_user_timeout = "
              + std::to_string(std::chrono::milliseconds(kUnacknowledged).count())
              + "; SET tcp_keepalives_idle = " + std::to_string(kKeepaliveIdle)
              + "; SET tcp_keepalives_interval = " + std::to_string(kKeepaliveInterval)
              + "; SET tcp_keepalives_count = " + std::to_string(kKeepaliveCount))
                 .c_str());
    }
    bool Healthy() const
    {
        if (!m_conn || PQstatus(m_conn.get()) != CONNECTION_OK)
            return false;
        // An idle connection whose server went away (a primary that died) has the end of its
        // stream waiting to be read: reading it now keeps the pool from handing it out again.
        if (!PQisBusy(m_conn.get()) && PQtransactionStatus(m_conn.get()) == PQTRANS_IDLE)
            PQconsumeInput(m_conn.get());
        return PQstatus(m_conn.get()) == CONNECTION_OK;
    }

    // The calls that follow give up at until, or never with nullopt, until Unlimit.
    void LimitTo(std::optional<Clock::time_point> until)
    {
        m_perCall = false;
        m_until = until;
    }
    // Each call that follows gives up kCallLimit after it began.
    void Unlimit() { m_perCall = true; }

    void Exec(const char *sql)
    {
        Send([&] { return PQsendQuery(m_conn.get(), sql); });
        FinishQuery();
    }

    Result Run(const Sql &sql, Params params = {})
    {
        Prepare(sql);
        params.Fill();
        Send([&] {
            return PQsendQueryPrepared(m_conn.get(), sql.name, params.Count(), params.Values(),
                                       params.Lengths(), params.Formats(), 1);
        });
        return FinishQuery();
    }

    // Hands each row of the answer to onRow as it comes, in a result of its own. A failure of
    // onRow gives up the connection, whose answer is still coming.
    template<typename OnRow> void EachRow(const Sql &sql, Params params, const OnRow &onRow)
    {
        Prepare(sql);
        params.Fill();
        Send([&] {
            return PQsendQueryPrepared(m_conn.get(), sql.name, params.Count(), params.Values(),
                                       params.Lengths(), params.Formats(), 1)
                && PQsetSingleRowMode(m_conn.get());
        });
        std::optional<Result> failed;
        while (PGresult *r = Next()) {
            Result result(r);
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_SINGLE_TUPLE && !failed) {
                try {
                    onRow(result);
                } catch (...) {
                    m_conn.reset();
                    m_prepared.clear();
                    throw;
                }
            } else if (status != PGRES_TUPLES_OK && status != PGRES_SINGLE_TUPLE && !failed) {
                failed.emplace(std::move(result));
            }
        }
        if (failed)
            ThrowFailure(*failed);
        if (PQstatus(m_conn.get()) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + LastError());
    }

    // Sends every statement of a batch without waiting for each answer, then reads the answers
    // in order: one round trip for the whole batch instead of one per statement.
    std::vector<Result> Pipeline(const Sql &sql, std::vector<Params> batch)
    {
        Prepare(sql);
        Begin();
        if (PQenterPipelineMode(m_conn.get()) != 1)
            throw StorageError("PostgreSQL: " + LastError());
        std::vector<Result> results;
        bool sent = true;
        for (Params &params : batch) {
            params.Fill();
            if (PQsendQueryPrepared(m_conn.get(), sql.name, params.Count(), params.Values(),
                                    params.Lengths(), params.Formats(), 1)
                != 1) {
                sent = false;
                break;
            }
        }
        sent = sent && PQpipelineSync(m_conn.get()) == 1;
        std::string error = sent ? std::string() : LastError();
        Flush();
        // Drain every answer up to the sync point, whatever happened, so the connection stays
        // usable.
        for (;;) {
            PGresult *r = Next();
            if (!r) {
                // The end of one statement's answers, or a connection that broke.
                if (PQstatus(m_conn.get()) != CONNECTION_OK) {
                    if (error.empty())
                        error = LastError();
                    break;
                }
                continue;
            }
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                break;
            }
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                results.emplace_back(r);
            } else {
                if (error.empty())
                    error = PQresultErrorMessage(r);
                PQclear(r);
            }
        }
        PQexitPipelineMode(m_conn.get());
        if (!error.empty())
            throw StorageError("PostgreSQL: " + FirstLine(error));
        return results;
    }

private:
    void Prepare(const Sql &sql)
    {
        if (m_prepared.count(sql.name))
            return;
        Send([&] { return PQsendPrepare(m_conn.get(), sql.name, sql.text, 0, nullptr); });
        FinishQuery();
        m_prepared.insert(sql.name);
    }

    // The limit of the call that begins.
    void Begin()
    {
        if (!m_conn)
            throw StorageError("PostgreSQL: the connection was given up");
        m_callUntil = m_perCall ? std::optional(Clock::now() + kCallLimit) : m_until;
        m_callStart = Clock::now();
    }

    template<typename SendIt> void Send(const SendIt &sendIt)
    {
        Begin();
        if (sendIt() != 1)
            throw StorageError("PostgreSQL: " + LastError());
        Flush();
    }

    // Until everything sent is on its way; the answers that come meanwhile are read, so that a
    // server waiting for room to answer never waits on us.
    void Flush()
    {
        for (;;) {
            const int left = PQflush(m_conn.get());
            if (left == 0)
                return;
            if (left < 0)
                throw StorageError("PostgreSQL: " + LastError());
            Wait(POLLIN | POLLOUT);
            if (!PQconsumeInput(m_conn.get()))
                throw StorageError("PostgreSQL: " + LastError());
        }
    }

    // The next result of the call, null at its end.
    PGresult *Next()
    {
        while (PQisBusy(m_conn.get()) && PQstatus(m_conn.get()) == CONNECTION_OK) {
            Wait(POLLIN);
            if (!PQconsumeInput(m_conn.get()))
                break; // the result says what broke
        }
        return PQgetResult(m_conn.get());
    }

    // Every result of the call; the last one, or the first failure.
    Result FinishQuery()
    {
        Result last(nullptr);
        std::optional<Result> failed;
        while (PGresult *r = Next()) {
            Result result(r);
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
                last = std::move(result);
            else if (!failed)
                failed.emplace(std::move(result));
        }
        if (failed)
            ThrowFailure(*failed);
        // A connection that breaks right after its answer came has still answered: a commit
        // that succeeded is not reported as failed.
        if (!last.Raw() && PQstatus(m_conn.get()) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + LastError());
        return last;
    }

    // Waits for the socket; at the call's limit or the interruption the connection is given up,
    // with whatever it was doing: nothing else ends a wait the server does not end itself.
    void Wait(short events)
    {
        const Waited waited =
            Await(PQsocket(m_conn.get()), events, m_callUntil, m_connector->Interruption());
        if (waited == Waited::Ready)
            return;
        m_conn.reset();
        m_prepared.clear();
        throw StorageError(
            waited == Waited::Interrupted ? std::string("PostgreSQL: the server is stopping")
                                          : "PostgreSQL: no answer within "
                    + Milliseconds(Clock::now() - m_callStart) + "; the connection was given up");
    }

    static void ThrowFailure(const Result &r)
    {
        const std::string message = "PostgreSQL: " + FirstLine(PQresultErrorMessage(r.Raw()));
        const char *state = PQresultErrorField(r.Raw(), PG_DIAG_SQLSTATE);
        // lock_not_available: lock_timeout ran out while another transaction held a row;
        // query_canceled: the schema step's statement_timeout (nothing else cancels).
        if (state && (std::strcmp(state, "55P03") == 0 || std::strcmp(state, "57014") == 0))
            throw StorageBusy(message);
        // read_only_sql_transaction: a standby, or a primary that became one.
        if (state && std::strcmp(state, "25006") == 0)
            throw StorageNotWritable(message);
        throw StorageError(message);
    }

    std::string LastError() const
    {
        return FirstLine(m_conn ? PQerrorMessage(m_conn.get()) : "the connection was given up");
    }

    std::shared_ptr<Connector> m_connector;
    // Owned from the moment it is made: a failed connection must be finished too.
    struct Finish
    {
        void operator()(PGconn *conn) const { PQfinish(conn); }
    };
    std::unique_ptr<PGconn, Finish> m_conn;
    std::set<std::string> m_prepared;
    bool m_perCall = true;
    std::optional<Clock::time_point> m_until;
    std::optional<Clock::time_point> m_callUntil;
    Clock::time_point m_callStart;
};

EntryCounts CountsOf(const Result &counts)
{
    return {counts.Integer(0, 0), counts.Integer(0, 1)};
}

std::vector<StoredEntry> EntriesOf(const Result &rows)
{
    std::vector<StoredEntry> entries;
    for (int i = 0; i < rows.Rows(); ++i)
        entries.push_back(rows.Entry(i));
    return entries;
}

class PostgresSession final : public StorageSession
{
public:
    explicit PostgresSession(std::shared_ptr<Connector> connector)
        : m_connection(std::move(connector))
    {
    }

    bool Healthy() const override { return m_connection.Healthy(); }
    std::string Where() const override { return "PostgreSQL"; }

    void BeginSnapshot() override
    {
        m_connection.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    void BeginWrite(std::optional<std::chrono::milliseconds> lockWait) override
    {
        // A registration's write (the one that gives a lock wait) is over by its limit, however
        // it ends; an operator's change waits as long as the database needs.
        if (lockWait && lockWait->count() > 0)
            m_connection.LimitTo(Clock::now() + *lockWait + kPastLockWait);
        else
            m_connection.LimitTo(std::nullopt);
        m_connection.Exec("BEGIN");
        // The counter row is the one lock another writer can hold for long. 0: no limit.
        if (lockWait)
            m_connection.Exec(
                ("SET LOCAL lock_timeout = " + std::to_string(lockWait->count())).c_str());
    }
    // A COMMIT that fails ends the transaction all the same.
    void Commit() override
    {
        const Unlimited after {m_connection};
        m_connection.Exec("COMMIT");
    }
    void Rollback() noexcept override
    {
        const Unlimited after {m_connection};
        if (!m_connection.Healthy())
            return;
        try {
            m_connection.LimitTo(Clock::now() + kRollbackLimit);
            m_connection.Exec("ROLLBACK");
        } catch (const StorageError &) {
        }
    }

    void CreateSchema() override
    {
        m_connection.LimitTo(Clock::now() + kSchemaStatementLimit + kPastLockWait);
        m_connection.Exec(
            ("SET LOCAL lock_timeout = "
             + std::to_string(std::chrono::milliseconds(kSchemaLockWait).count())
             + "; SET LOCAL statement_timeout = "
             + std::to_string(std::chrono::milliseconds(kSchemaStatementLimit).count()))
                .c_str());
        std::string relations = "{";
        for (const char *relation : kSchemaRelations)
            relations += (relations.size() > 1 ? "," : "") + std::string(relation);
        relations += "}";
        const bool complete =
            m_connection.Run(kSchemaPresent, Params().Literal(relations)).Integer(0, 0)
                == static_cast<int64_t>(std::size(kSchemaRelations))
            && m_connection.Run(kChangeRowThere).Integer(0, 0) == 1;
        if (!complete) {
            // Servers starting together against a new database would race to create the tables.
            m_connection.Exec("SELECT pg_advisory_xact_lock(7461038)");
            m_connection.Exec(kSchema);
        }
        // A standby with the whole schema reads as well as a primary: a server must not call
        // itself ready on one.
        if (m_connection.Run(kWritable).Integer(0, 0) == 0)
            throw StorageNotWritable("PostgreSQL: the database takes no writes (a standby, or "
                                     "read-only)");
    }

    ChangeRow Change() override
    {
        const Result change = m_connection.Run(kChange);
        if (change.Rows() != 1)
            return {};
        return {static_cast<uint64_t>(change.Integer(0, 0)), change.Integer(0, 1)};
    }

    std::vector<StoredEntry> Rows(int64_t offset, int64_t limit) override
    {
        return EntriesOf(m_connection.Run(kRows, Params().Text(limit).Text(offset)));
    }

    std::vector<StoredEntry> RowsFrom(const RankingKey &start, bool inclusive,
                                      int64_t limit) override
    {
        return EntriesOf(m_connection.Run(
            inclusive ? kRowsFrom : kRowsAfter,
            Params().Text(start.points).Text(start.registeredAtMs).Text(start.id).Text(limit)));
    }

    std::vector<StoredEntry> BestRows(const RankingKey &start, int64_t limit) override
    {
        return EntriesOf(m_connection.Run(
            kBestRows,
            Params().Text(start.points).Text(start.registeredAtMs).Text(start.id).Text(limit)));
    }

    std::vector<StoredEntry> RowsBefore(const RankingKey &start, int64_t limit) override
    {
        return EntriesOf(m_connection.Run(
            kRowsBefore,
            Params().Text(start.points).Text(start.registeredAtMs).Text(start.id).Text(limit)));
    }

    int64_t TiesBefore(const StoredEntry &entry) override
    {
        return m_connection
            .Run(kTiesBefore,
                 Params().Text(entry.registration.points).Text(entry.registeredAtMs).Text(entry.id))
            .Integer(0, 0);
    }

    int64_t Between(int64_t low, int64_t high) override
    {
        return m_connection.Run(kBetween, Params().Text(low).Text(high)).Integer(0, 0);
    }

    int64_t CountRegistered(int64_t fromMs, int64_t toMs, int64_t cap) override
    {
        return m_connection.Run(kCountRegistered, Params().Text(fromMs).Text(toMs).Text(cap))
            .Integer(0, 0);
    }

    std::vector<StoredEntry> PeriodRows(const PeriodRead &period) override
    {
        return EntriesOf(m_connection.Run(
            kPeriodRows,
            Params().Text(period.fromMs).Text(period.toMs).Text(period.limit).Text(period.offset)));
    }

    std::vector<StoredEntry> PeriodRowsFrom(const PeriodRead &period, const RankingKey &start,
                                            bool inclusive) override
    {
        return EntriesOf(m_connection.Run(inclusive ? kPeriodRowsFrom : kPeriodRowsAfter,
                                          Params()
                                              .Text(start.points)
                                              .Text(start.registeredAtMs)
                                              .Text(start.id)
                                              .Text(period.limit)
                                              .Text(period.fromMs)
                                              .Text(period.toMs)));
    }

    std::vector<StoredEntry> PeriodRowsBefore(const PeriodRead &period,
                                              const RankingKey &start) override
    {
        return EntriesOf(m_connection.Run(kPeriodRowsBefore,
                                          Params()
                                              .Text(start.points)
                                              .Text(start.registeredAtMs)
                                              .Text(start.id)
                                              .Text(period.limit)
                                              .Text(period.fromMs)
                                              .Text(period.toMs)));
    }

    int64_t PeriodAbove(const PeriodRead &period, uint32_t points) override
    {
        return m_connection
            .Run(kPeriodAbove, Params().Text(period.fromMs).Text(period.toMs).Text(points))
            .Integer(0, 0);
    }

    void FindNames(const std::string &part, int64_t offset, int64_t limit,
                   NameMatches &matches) override
    {
        // A row at a time: a search that finds most of the ranking never holds it in memory.
        m_connection.EachRow(kNameCandidates, Params().Literal(LikePattern(part)),
                             [&](const Result &row) {
                                 StoredEntry e = row.Entry(0);
                                 if (!NameHolds(e.registration.name, part))
                                     return;
                                 if (matches.total >= offset && matches.total - offset < limit)
                                     matches.entries.push_back(std::move(e));
                                 ++matches.total;
                             });
    }

    std::vector<StoredEntry> Visible(const std::vector<int64_t> &ids) override
    {
        std::string array = "{";
        for (const int64_t id : ids)
            array += (array.size() > 1 ? "," : "") + std::to_string(id);
        array += "}";
        return EntriesOf(m_connection.Run(kVisibleById, Params().Literal(std::move(array))));
    }

    int64_t Hidden() override { return m_connection.Run(kHidden).Integer(0, 0); }
    int64_t HiddenIdSum() override { return m_connection.Run(kHiddenIdSum).Integer(0, 0); }

    std::vector<PointsCount> PointsCounts(int64_t fromMs, int64_t toMs) override
    {
        const Result counts = m_connection.Run(kPointsCounts, Params().Text(fromMs).Text(toMs));
        std::vector<PointsCount> found;
        for (int i = 0; i < counts.Rows(); ++i)
            found.push_back({static_cast<uint32_t>(counts.Integer(i, 0)), counts.Integer(i, 1)});
        return found;
    }

    std::vector<StoredEntry> Named(const std::string &name) override
    {
        return EntriesOf(m_connection.Run(kNamed, Params().Binary(name)));
    }

    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override
    {
        return EntriesOf(m_connection.Run(kNewest, Params().Text(limit).Text(offset)));
    }

    EntryCounts Counts() override { return CountsOf(m_connection.Run(kCounts)); }

    std::set<std::string> RankingColumns() override
    {
        std::set<std::string> columns;
        const Result names = m_connection.Run(kColumns);
        for (int i = 0; i < names.Rows(); ++i)
            columns.insert(names.Bytes(i, 0));
        return columns;
    }

    std::vector<StoredEntry> EntriesAfter(int64_t id, int64_t limit) override
    {
        return EntriesOf(m_connection.Run(kAfterId, Params().Text(id).Text(limit)));
    }

    std::vector<int64_t> Insert(const std::vector<NewEntry> &entries) override
    {
        std::vector<Params> batch;
        batch.reserve(entries.size());
        for (const NewEntry &e : entries) {
            Params p;
            p.Text(e.registration.points)
                .Text(e.registration.percent)
                .Text(e.registration.sex)
                .Binary(e.registration.name)
                .Binary(e.registration.age)
                .Binary(e.registration.comment)
                .Text(e.registeredAtMs);
            batch.push_back(std::move(p));
        }
        std::vector<int64_t> ids;
        for (const Result &r : m_connection.Pipeline(kInsert, std::move(batch)))
            ids.push_back(r.Integer(0, 0));
        return ids;
    }

    std::optional<uint64_t> Bump(int64_t visibleChange) override
    {
        const Result bump = m_connection.Run(kBump, Params().Text(visibleChange));
        if (bump.Rows() != 1)
            return std::nullopt;
        return static_cast<uint64_t>(bump.Integer(0, 0));
    }

    void Probe(int64_t nowMs) override
    {
        // The locks a registration takes, so that one held elsewhere shows here too.
        m_connection.Exec("LOCK TABLE ranking_entry IN ROW EXCLUSIVE MODE");
        m_connection.Exec("SELECT 1 FROM ranking_change WHERE id = 1 FOR UPDATE");
        m_connection.Run(kProbe, Params().Text(nowMs));
    }

    std::optional<bool> HiddenFlag(int64_t id) override
    {
        const Result found = m_connection.Run(kFindForUpdate, Params().Text(id));
        if (found.Rows() != 1)
            return std::nullopt;
        return found.Integer(0, 0) != 0;
    }

    void SetHidden(int64_t id, bool hidden) override
    {
        m_connection.Run(kSetHidden, Params().Boolean(hidden).Text(id));
    }

    void LockOutWriters() override
    {
        m_connection.Exec("LOCK TABLE ranking_entry IN EXCLUSIVE MODE");
    }

    void DeleteAll() override { m_connection.Exec("DELETE FROM ranking_entry"); }

    void Import(const std::vector<StoredEntry> &entries) override
    {
        std::vector<Params> inserts;
        inserts.reserve(entries.size());
        for (const StoredEntry &e : entries) {
            Params p;
            p.Text(e.id)
                .Text(e.registration.points)
                .Text(e.registration.percent)
                .Text(e.registration.sex)
                .Binary(e.registration.name)
                .Binary(e.registration.age)
                .Binary(e.registration.comment)
                .Text(e.registeredAtMs)
                .Boolean(e.hidden);
            inserts.push_back(std::move(p));
        }
        m_connection.Pipeline(kImport, std::move(inserts));
    }

    void Imported(int64_t visible) override
    {
        // The ids were given, so the identity would hand out taken ones next.
        m_connection.Exec("SELECT setval(pg_get_serial_sequence('ranking_entry', 'id'), "
                          "coalesce(max(id), 0) + 1, false) FROM ranking_entry");
        m_connection.Run(kSetVisible, Params().Text(visible));
    }

    std::string HoldsAlready(int64_t held) const override
    {
        return "PostgreSQL: the database holds " + std::to_string(held) + " entries already";
    }

private:
    // Back to the limit of a read once a transaction ends, however it ends.
    struct Unlimited
    {
        Connection &connection;
        ~Unlimited() { connection.Unlimit(); }
    };

    Connection m_connection;
};

} // namespace

std::unique_ptr<EntryStream> ReadPostgresRanking(const std::string &uri, const std::string &shown,
                                                 std::size_t batchSize)
{
    // A copy's source: one snapshot that holds no lock a writer waits for, read between the
    // target's steps, which may take long (emptying a large target, waiting for its lock).
    return ReadRanking(std::make_unique<PostgresSession>(
                           std::make_shared<Connector>(uri, std::chrono::milliseconds(0))),
                       shown, batchSize);
}

std::unique_ptr<Storage> OpenPostgresStorage(const std::string &uri)
{
    auto connector = std::make_shared<Connector>(uri);
    const auto start = Clock::now();
    bool waiting = false;
    for (;;) {
        try {
            auto storage = std::make_unique<StorageCore>(
                [connector] { return std::make_unique<PostgresSession>(connector); }, nullptr,
                std::chrono::milliseconds(0), [connector] { connector->Interrupt(); });
            if (waiting)
                Log(Severity::Info,
                    "PostgreSQL: the database takes writes after "
                        + Milliseconds(Clock::now() - start));
            return storage;
        } catch (const StorageError &e) {
            // What passes by itself is waited for, a bounded time: a standby (behind a proxy
            // that has not yet seen it is one, or during a failover), the schema's lock held by
            // another session. Anything else (no server there, a wrong password) ends it at once.
            const bool passes = dynamic_cast<const StorageNotWritable *>(&e)
                || dynamic_cast<const StorageBusy *>(&e);
            if (!passes)
                throw;
            if (Clock::now() + kStartRetry - start > kStartWait)
                throw StorageError(std::string(e.what()) + "; gave up after "
                                   + Milliseconds(Clock::now() - start));
            if (!waiting)
                Log(Severity::Warning,
                    (dynamic_cast<const StorageBusy *>(&e) ? "PostgreSQL: the schema step waited "
                             + std::to_string(std::chrono::seconds(kSchemaLockWait).count())
                             + " s for a lock another session holds (" + e.what() + ")"
                                                           : std::string(e.what()))
                        + "; trying again for up to "
                        + std::to_string(std::chrono::seconds(kStartWait).count()) + " s");
            waiting = true;
            std::this_thread::sleep_for(kStartRetry);
        }
    }
}
