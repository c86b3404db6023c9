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

    const PGresult *raw() const { return m_result; }
    int rows() const { return PQntuples(m_result); }
    // Binary results: integers arrive in network byte order.
    int64_t integer(int row, int column) const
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
    std::string bytes(int row, int column) const
    {
        return std::string(PQgetvalue(m_result, row, column), PQgetlength(m_result, row, column));
    }
    StoredEntry entry(int row) const
    {
        StoredEntry e;
        e.id = integer(row, 0);
        e.registration.points = static_cast<uint32_t>(integer(row, 1));
        e.registration.percent = static_cast<uint32_t>(integer(row, 2));
        e.registration.sex = static_cast<int>(integer(row, 3));
        e.registration.name = bytes(row, 4);
        e.registration.age = bytes(row, 5);
        e.registration.comment = bytes(row, 6);
        e.registeredAtMs = integer(row, 7);
        e.hidden = integer(row, 8) != 0;
        return e;
    }

private:
    PGresult *m_result;
};

// Parameters: integers as text, byte strings as binary (no escaping, no encoding on the way).
class Params
{
public:
    Params &text(int64_t value)
    {
        m_store.push_back(std::to_string(value));
        m_formats.push_back(0);
        return *this;
    }
    Params &literal(std::string value)
    {
        m_store.push_back(std::move(value));
        m_formats.push_back(0);
        return *this;
    }
    Params &binary(const std::string &bytes)
    {
        m_store.push_back(bytes);
        m_formats.push_back(1);
        return *this;
    }
    Params &boolean(bool value)
    {
        m_store.push_back(value ? "true" : "false");
        m_formats.push_back(0);
        return *this;
    }
    void fill()
    {
        m_values.clear();
        m_lengths.clear();
        for (const std::string &s : m_store) {
            m_values.push_back(s.data());
            m_lengths.push_back(static_cast<int>(s.size()));
        }
    }
    int count() const { return static_cast<int>(m_store.size()); }
    const char *const *values() const { return m_values.data(); }
    const int *lengths() const { return m_lengths.data(); }
    const int *formats() const { return m_formats.data(); }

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
    explicit Connector(const std::string &uri)
        : m_interruption(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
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
    int interruption() const { return m_interruption; }

    // A connection to the first host that takes it; throws StorageError naming why each failed.
    PGconn *Connect()
    {
        std::size_t first;
        {
            std::lock_guard lock(m_mutex);
            if (Clock::now() < m_retryAt)
                throw StorageError("cannot connect to PostgreSQL: " + m_lastError);
            first = m_preferred;
        }
        std::string errors;
        for (std::size_t k = 0; k < m_hosts.size(); ++k) {
            const std::size_t i = (first + k) % m_hosts.size();
            std::string error;
            if (PGconn *conn = Attempt(m_hosts[i], error)) {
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
        throw StorageError("cannot connect to PostgreSQL: " + errors);
    }

private:
    struct Host
    {
        std::string host, address, port;
    };

    // The connection to host, or null with error set.
    PGconn *Attempt(const Host &host, std::string &error)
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
    std::vector<std::pair<std::string, std::string>> m_options; // host, hostaddr and port aside
    std::vector<Host> m_hosts;
    Clock::duration m_hostLimit = kHostLimit;
    std::mutex m_mutex;
    std::size_t m_preferred = 0;
    Clock::time_point m_retryAt;
    Clock::duration m_retryWait = Clock::duration::zero();
    std::string m_lastError;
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
            throw StorageError("PostgreSQL: " + lastError());
        // A commit returns only once it is flushed, whatever the server's default.
        exec("SET synchronous_commit = on");
        // Each statement is planned for its own values. A plan for any values, which the server
        // takes after five runs of a statement when it looks no dearer, guesses a period's share
        // of the ranking and sorts a period holding a million entries for one page: 400 ms
        // against 5.
        exec("SET plan_cache_mode = force_custom_plan");
    }
    bool healthy() const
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

    void exec(const char *sql)
    {
        send([&] { return PQsendQuery(m_conn.get(), sql); });
        finish();
    }

    Result run(const Sql &sql, Params params = {})
    {
        prepare(sql);
        params.fill();
        send([&] {
            return PQsendQueryPrepared(m_conn.get(), sql.name, params.count(), params.values(),
                                       params.lengths(), params.formats(), 1);
        });
        return finish();
    }

    // Hands each row of the answer to onRow as it comes, in a result of its own. A failure of
    // onRow gives up the connection, whose answer is still coming.
    template<typename OnRow> void eachRow(const Sql &sql, Params params, const OnRow &onRow)
    {
        prepare(sql);
        params.fill();
        send([&] {
            return PQsendQueryPrepared(m_conn.get(), sql.name, params.count(), params.values(),
                                       params.lengths(), params.formats(), 1)
                && PQsetSingleRowMode(m_conn.get());
        });
        std::optional<Result> failed;
        while (PGresult *r = next()) {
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
            throwFailure(*failed);
        if (PQstatus(m_conn.get()) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + lastError());
    }

    // Sends every statement of a batch without waiting for each answer, then reads the answers
    // in order: one round trip for the whole batch instead of one per statement.
    std::vector<Result> pipeline(const Sql &sql, std::vector<Params> batch)
    {
        prepare(sql);
        begin();
        if (PQenterPipelineMode(m_conn.get()) != 1)
            throw StorageError("PostgreSQL: " + lastError());
        std::vector<Result> results;
        bool sent = true;
        for (Params &params : batch) {
            params.fill();
            if (PQsendQueryPrepared(m_conn.get(), sql.name, params.count(), params.values(),
                                    params.lengths(), params.formats(), 1)
                != 1) {
                sent = false;
                break;
            }
        }
        sent = sent && PQpipelineSync(m_conn.get()) == 1;
        std::string error = sent ? std::string() : lastError();
        flush();
        // Drain every answer up to the sync point, whatever happened, so the connection stays
        // usable.
        for (;;) {
            PGresult *r = next();
            if (!r) {
                // The end of one statement's answers, or a connection that broke.
                if (PQstatus(m_conn.get()) != CONNECTION_OK) {
                    if (error.empty())
                        error = lastError();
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
    void prepare(const Sql &sql)
    {
        if (m_prepared.count(sql.name))
            return;
        send([&] { return PQsendPrepare(m_conn.get(), sql.name, sql.text, 0, nullptr); });
        finish();
        m_prepared.insert(sql.name);
    }

    // The limit of the call that begins.
    void begin()
    {
        if (!m_conn)
            throw StorageError("PostgreSQL: the connection was given up");
        m_callUntil = m_perCall ? std::optional(Clock::now() + kCallLimit) : m_until;
        m_callStart = Clock::now();
    }

    template<typename Send> void send(const Send &sendIt)
    {
        begin();
        if (sendIt() != 1)
            throw StorageError("PostgreSQL: " + lastError());
        flush();
    }

    // Until everything sent is on its way; the answers that come meanwhile are read, so that a
    // server waiting for room to answer never waits on us.
    void flush()
    {
        for (;;) {
            const int left = PQflush(m_conn.get());
            if (left == 0)
                return;
            if (left < 0)
                throw StorageError("PostgreSQL: " + lastError());
            wait(POLLIN | POLLOUT);
            if (!PQconsumeInput(m_conn.get()))
                throw StorageError("PostgreSQL: " + lastError());
        }
    }

    // The next result of the call, null at its end.
    PGresult *next()
    {
        while (PQisBusy(m_conn.get()) && PQstatus(m_conn.get()) == CONNECTION_OK) {
            wait(POLLIN);
            if (!PQconsumeInput(m_conn.get()))
                break; // the result says what broke
        }
        return PQgetResult(m_conn.get());
    }

    // Every result of the call; the last one, or the first failure.
    Result finish()
    {
        Result last(nullptr);
        std::optional<Result> failed;
        while (PGresult *r = next()) {
            Result result(r);
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
                last = std::move(result);
            else if (!failed)
                failed.emplace(std::move(result));
        }
        if (failed)
            throwFailure(*failed);
        // A connection that breaks right after its answer came has still answered: a commit
        // that succeeded is not reported as failed.
        if (!last.raw() && PQstatus(m_conn.get()) != CONNECTION_OK)
            throw StorageError("PostgreSQL: " + lastError());
        return last;
    }

    // Waits for the socket; at the call's limit or the interruption the connection is given up,
    // with whatever it was doing: nothing else ends a wait the server does not end itself.
    void wait(short events)
    {
        const Waited waited =
            Await(PQsocket(m_conn.get()), events, m_callUntil, m_connector->interruption());
        if (waited == Waited::Ready)
            return;
        m_conn.reset();
        m_prepared.clear();
        throw StorageError(
            waited == Waited::Interrupted ? std::string("PostgreSQL: the server is stopping")
                                          : "PostgreSQL: no answer within "
                    + Milliseconds(Clock::now() - m_callStart) + "; the connection was given up");
    }

    static void throwFailure(const Result &r)
    {
        const std::string message = "PostgreSQL: " + FirstLine(PQresultErrorMessage(r.raw()));
        const char *state = PQresultErrorField(r.raw(), PG_DIAG_SQLSTATE);
        // lock_not_available: lock_timeout ran out while another transaction held a row.
        if (state && std::strcmp(state, "55P03") == 0)
            throw StorageBusy(message);
        throw StorageError(message);
    }

    std::string lastError() const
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
    return {counts.integer(0, 0), counts.integer(0, 1)};
}

std::vector<StoredEntry> EntriesOf(const Result &rows)
{
    std::vector<StoredEntry> entries;
    for (int i = 0; i < rows.rows(); ++i)
        entries.push_back(rows.entry(i));
    return entries;
}

class PostgresSession final : public StorageSession
{
public:
    explicit PostgresSession(std::shared_ptr<Connector> connector)
        : m_connection(std::move(connector))
    {
    }

    bool Healthy() const override { return m_connection.healthy(); }
    std::string Where() const override { return "PostgreSQL"; }

    void BeginSnapshot() override
    {
        m_connection.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
    }
    void BeginWrite(std::optional<std::chrono::milliseconds> lockWait) override
    {
        // A registration's write (the one that gives a lock wait) is over by its limit, however
        // it ends; an operator's change waits as long as the database needs.
        if (lockWait && lockWait->count() > 0)
            m_connection.LimitTo(Clock::now() + *lockWait + kPastLockWait);
        else
            m_connection.LimitTo(std::nullopt);
        m_connection.exec("BEGIN");
        // The counter row is the one lock another writer can hold for long. 0: no limit.
        if (lockWait)
            m_connection.exec(
                ("SET LOCAL lock_timeout = " + std::to_string(lockWait->count())).c_str());
    }
    // A COMMIT that fails ends the transaction all the same.
    void Commit() override
    {
        const Unlimited after {m_connection};
        m_connection.exec("COMMIT");
    }
    void Rollback() noexcept override
    {
        const Unlimited after {m_connection};
        if (!m_connection.healthy())
            return;
        try {
            m_connection.LimitTo(Clock::now() + kRollbackLimit);
            m_connection.exec("ROLLBACK");
        } catch (const StorageError &) {
        }
    }

    void CreateSchema() override
    {
        // Servers starting together against a new database would race to create the tables.
        m_connection.exec("SELECT pg_advisory_xact_lock(7461038)");
        m_connection.exec(kSchema);
    }

    ChangeRow Change() override
    {
        const Result change = m_connection.run(kChange);
        if (change.rows() != 1)
            return {};
        return {static_cast<uint64_t>(change.integer(0, 0)), change.integer(0, 1)};
    }

    std::vector<StoredEntry> Rows(int64_t offset, int64_t limit) override
    {
        return EntriesOf(m_connection.run(kRows, Params().text(limit).text(offset)));
    }

    std::vector<StoredEntry> RowsFrom(const RankingKey &start, bool inclusive,
                                      int64_t limit) override
    {
        return EntriesOf(m_connection.run(
            inclusive ? kRowsFrom : kRowsAfter,
            Params().text(start.points).text(start.registeredAtMs).text(start.id).text(limit)));
    }

    std::vector<StoredEntry> BestRows(const RankingKey &start, int64_t limit) override
    {
        return EntriesOf(m_connection.run(
            kBestRows,
            Params().text(start.points).text(start.registeredAtMs).text(start.id).text(limit)));
    }

    std::vector<StoredEntry> RowsBefore(const RankingKey &start, int64_t limit) override
    {
        return EntriesOf(m_connection.run(
            kRowsBefore,
            Params().text(start.points).text(start.registeredAtMs).text(start.id).text(limit)));
    }

    int64_t TiesBefore(const StoredEntry &entry) override
    {
        return m_connection
            .run(kTiesBefore,
                 Params().text(entry.registration.points).text(entry.registeredAtMs).text(entry.id))
            .integer(0, 0);
    }

    int64_t Between(int64_t low, int64_t high) override
    {
        return m_connection.run(kBetween, Params().text(low).text(high)).integer(0, 0);
    }

    int64_t CountRegistered(int64_t fromMs, int64_t toMs, int64_t cap) override
    {
        return m_connection.run(kCountRegistered, Params().text(fromMs).text(toMs).text(cap))
            .integer(0, 0);
    }

    std::vector<StoredEntry> PeriodRows(const PeriodRead &period) override
    {
        return EntriesOf(m_connection.run(
            kPeriodRows,
            Params().text(period.fromMs).text(period.toMs).text(period.limit).text(period.offset)));
    }

    std::vector<StoredEntry> PeriodRowsFrom(const PeriodRead &period, const RankingKey &start,
                                            bool inclusive) override
    {
        return EntriesOf(m_connection.run(inclusive ? kPeriodRowsFrom : kPeriodRowsAfter,
                                          Params()
                                              .text(start.points)
                                              .text(start.registeredAtMs)
                                              .text(start.id)
                                              .text(period.limit)
                                              .text(period.fromMs)
                                              .text(period.toMs)));
    }

    std::vector<StoredEntry> PeriodRowsBefore(const PeriodRead &period,
                                              const RankingKey &start) override
    {
        return EntriesOf(m_connection.run(kPeriodRowsBefore,
                                          Params()
                                              .text(start.points)
                                              .text(start.registeredAtMs)
                                              .text(start.id)
                                              .text(period.limit)
                                              .text(period.fromMs)
                                              .text(period.toMs)));
    }

    int64_t PeriodAbove(const PeriodRead &period, uint32_t points) override
    {
        return m_connection
            .run(kPeriodAbove, Params().text(period.fromMs).text(period.toMs).text(points))
            .integer(0, 0);
    }

    void FindNames(const std::string &part, int64_t offset, int64_t limit,
                   NameMatches &matches) override
    {
        // A row at a time: a search that finds most of the ranking never holds it in memory.
        m_connection.eachRow(kNameCandidates, Params().literal(LikePattern(part)),
                             [&](const Result &row) {
                                 StoredEntry e = row.entry(0);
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
        return EntriesOf(m_connection.run(kVisibleById, Params().literal(std::move(array))));
    }

    int64_t Hidden() override { return m_connection.run(kHidden).integer(0, 0); }
    int64_t HiddenIdSum() override { return m_connection.run(kHiddenIdSum).integer(0, 0); }

    std::vector<PointsCount> PointsCounts(int64_t fromMs, int64_t toMs) override
    {
        const Result counts = m_connection.run(kPointsCounts, Params().text(fromMs).text(toMs));
        std::vector<PointsCount> found;
        for (int i = 0; i < counts.rows(); ++i)
            found.push_back({static_cast<uint32_t>(counts.integer(i, 0)), counts.integer(i, 1)});
        return found;
    }

    std::vector<StoredEntry> Named(const std::string &name) override
    {
        return EntriesOf(m_connection.run(kNamed, Params().binary(name)));
    }

    std::vector<StoredEntry> Newest(int64_t offset, int64_t limit) override
    {
        return EntriesOf(m_connection.run(kNewest, Params().text(limit).text(offset)));
    }

    EntryCounts Counts() override { return CountsOf(m_connection.run(kCounts)); }

    std::set<std::string> RankingColumns() override
    {
        std::set<std::string> columns;
        const Result names = m_connection.run(kColumns);
        for (int i = 0; i < names.rows(); ++i)
            columns.insert(names.bytes(i, 0));
        return columns;
    }

    std::vector<StoredEntry> EntriesAfter(int64_t id, int64_t limit) override
    {
        return EntriesOf(m_connection.run(kAfterId, Params().text(id).text(limit)));
    }

    std::vector<int64_t> Insert(const std::vector<NewEntry> &entries) override
    {
        std::vector<Params> batch;
        batch.reserve(entries.size());
        for (const NewEntry &e : entries) {
            Params p;
            p.text(e.registration.points)
                .text(e.registration.percent)
                .text(e.registration.sex)
                .binary(e.registration.name)
                .binary(e.registration.age)
                .binary(e.registration.comment)
                .text(e.registeredAtMs);
            batch.push_back(std::move(p));
        }
        std::vector<int64_t> ids;
        for (const Result &r : m_connection.pipeline(kInsert, std::move(batch)))
            ids.push_back(r.integer(0, 0));
        return ids;
    }

    std::optional<uint64_t> Bump(int64_t visibleChange) override
    {
        const Result bump = m_connection.run(kBump, Params().text(visibleChange));
        if (bump.rows() != 1)
            return std::nullopt;
        return static_cast<uint64_t>(bump.integer(0, 0));
    }

    void Probe(int64_t nowMs) override
    {
        // The locks a registration takes, so that one held elsewhere shows here too.
        m_connection.exec("LOCK TABLE ranking_entry IN ROW EXCLUSIVE MODE");
        m_connection.exec("SELECT 1 FROM ranking_change WHERE id = 1 FOR UPDATE");
        m_connection.run(kProbe, Params().text(nowMs));
    }

    std::optional<bool> HiddenFlag(int64_t id) override
    {
        const Result found = m_connection.run(kFindForUpdate, Params().text(id));
        if (found.rows() != 1)
            return std::nullopt;
        return found.integer(0, 0) != 0;
    }

    void SetHidden(int64_t id, bool hidden) override
    {
        m_connection.run(kSetHidden, Params().boolean(hidden).text(id));
    }

    void LockOutWriters() override
    {
        m_connection.exec("LOCK TABLE ranking_entry IN EXCLUSIVE MODE");
    }

    void DeleteAll() override { m_connection.exec("DELETE FROM ranking_entry"); }

    void Import(const std::vector<StoredEntry> &entries) override
    {
        std::vector<Params> inserts;
        inserts.reserve(entries.size());
        for (const StoredEntry &e : entries) {
            Params p;
            p.text(e.id)
                .text(e.registration.points)
                .text(e.registration.percent)
                .text(e.registration.sex)
                .binary(e.registration.name)
                .binary(e.registration.age)
                .binary(e.registration.comment)
                .text(e.registeredAtMs)
                .boolean(e.hidden);
            inserts.push_back(std::move(p));
        }
        m_connection.pipeline(kImport, std::move(inserts));
    }

    void Imported(int64_t visible) override
    {
        // The ids were given, so the identity would hand out taken ones next.
        m_connection.exec("SELECT setval(pg_get_serial_sequence('ranking_entry', 'id'), "
                          "coalesce(max(id), 0) + 1, false) FROM ranking_entry");
        m_connection.run(kSetVisible, Params().text(visible));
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
    return ReadRanking(std::make_unique<PostgresSession>(std::make_shared<Connector>(uri)), shown,
                       batchSize);
}

std::unique_ptr<Storage> OpenPostgresStorage(const std::string &uri)
{
    auto connector = std::make_shared<Connector>(uri);
    return std::make_unique<StorageCore>(
        [connector] { return std::make_unique<PostgresSession>(connector); }, nullptr,
        std::chrono::milliseconds(0), [connector] { connector->Interrupt(); });
}
