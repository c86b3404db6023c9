// The operator's backup of an SQLite database while a server writes to it, and the copy of every
// entry between databases of either kind.
#include "net/ranking_protocol.h"

#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <atomic>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <libpq-fe.h>
#include <mutex>
#include <set>
#include <sqlite3.h>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// Checks BackUpDatabase and CopyDatabase on real databases, reading the results back through
// storage opened anew, and the copy command as a process of its own. Refusals are told apart by
// the text of the StorageError they throw. The copy tests run once for each source and target pair
// instantiated at the end; where a refusal must leave no trace, the source is also looked at with
// plain SQL or raw bytes, since opening it as ranking storage could itself change it.
std::string MessageOf(const std::function<void()> &run)
{
    try {
        // Only a StorageError becomes text; an exception of another type leaves through here and
        // fails the test.
        run();
    } catch (const StorageError &e) {
        return e.what();
    }
    // A run that throws nothing gives a text containing none of the expected refusals, so the
    // caller's find yields npos and its check fails.
    return "no failure";
}

// Four threads register over HTTP while the backup runs. The check goes one way: what was
// confirmed before the start must be in the copy, while an entry arriving during the backup may be
// in it or not.
TEST(DatabaseBackup, HoldsEveryEntryConfirmedBeforeItBeganWhileRegistrationsGoOn)
{
    TempDir dir;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    const auto server = StartServer(db);
    // Guards confirmed, which the writers fill while the main thread reads it; stop is atomic and
    // needs no lock.
    std::mutex confirmedMutex;
    std::set<std::string> confirmed;
    std::atomic<bool> stop {false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                // A name counts as confirmed only once the server has answered OK., so a request
                // still under way is never expected in the backup.
                if (HttpGet(server->Port(), RegistrationTarget(10, name, "", 0, "", 50)) == "OK.") {
                    std::lock_guard lock(confirmedMutex);
                    confirmed.insert(name);
                }
            }
        });
    while (true) { // well into the load
        // The sleep comes before the lock is taken, so the writers are not held up while this loop
        // waits.
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(confirmedMutex);
        if (confirmed.size() >= 200)
            break;
    }
    std::set<std::string> before;
    {
        std::lock_guard lock(confirmedMutex);
        // The snapshot has to be taken before the backup starts; names added later carry no
        // promise.
        before = confirmed;
    }
    const std::string file = (dir.Path() / "backup.sqlite3").string();
    const EntryCounts counts = BackUpDatabase(db, file);
    // Set only after the backup has returned, so registrations go on for its whole length. The
    // joins must follow, as the threads use this test's locals by reference.
    stop = true;
    for (auto &t : writers)
        t.join();

    std::set<std::string> copied;
    for (const StoredEntry &e : OpenStorage(file)->Newest(0, 1000000))
        copied.insert(e.registration.name);
    // Names are unique, being thread number and counter such as 2-17, so the size of the set
    // equals the number of entries, and a duplicated entry would make the two differ.
    EXPECT_EQ(counts.total, static_cast<int64_t>(copied.size()));
    EXPECT_EQ(counts.hidden, 0);
    for (const std::string &name : before)
        EXPECT_EQ(copied.count(name), 1u) << name;
    RecordProperty("copied", static_cast<int>(copied.size()));

    // A second backup to the same file is refused and leaves it as it was.
    const auto size = std::filesystem::file_size(file);
    EXPECT_NE(MessageOf([&] { BackUpDatabase(db, file); }).find("exists already"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(file), size);
}

TEST(DatabaseBackup, RefusesWhatItCannotDo)
{
    TempDir dir;
    const std::string missing = (dir.Path() / "none.sqlite3").string();
    const std::string file = (dir.Path() / "b.sqlite3").string();
    EXPECT_NE(MessageOf([&] { BackUpDatabase(missing, file); }).find("there is no database"),
              std::string::npos);
    EXPECT_NE(
        MessageOf([&] { BackUpDatabase("postgresql://u@127.0.0.1/db", file); }).find("pg_dump"),
        std::string::npos);
    // Opening an SQLite path normally creates the file, so a refusal that came too late would
    // leave one behind at either path.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// Ties all nine stored values for one comparison. The tuple holds references into e, so it must
// not outlive the entry.
auto Fields(const StoredEntry &e)
{
    const Registration &r = e.registration;
    return std::tie(e.id, r.points, r.percent, r.sex, r.name, r.age, r.comment, e.registeredAtMs,
                    e.hidden);
}

using Direction = std::tuple<Backend, Backend>;

// The parameter is the pair of source and target backend, in that order.
class DatabaseCopy : public testing::TestWithParam<Direction>
{
};

TEST_P(DatabaseCopy, CarriesEveryEntryWithItsIdDateAndHiddenFlag)
{
    const auto [fromBackend, toBackend] = GetParam();
    TestDatabase from(fromBackend), to(toBackend);
    // More entries than one batch of the copy, with names of any bytes and dates out of id order.
    constexpr int kCount = 2500;
    {
        // The block closes the source storage before the copy opens the same database.
        auto source = OpenStorage(from.Address());
        std::vector<NewEntry> entries;
        for (int i = 0; i < kCount; ++i) {
            NewEntry e;
            // Points run from 0 to 2340, percent from 0 to 100 and sex from -1 to 2. The name's
            // tail is given with its length, 4, because a plain literal would end at the zero
            // byte.
            e.registration = {static_cast<uint32_t>(i * 7 % 2341),
                              static_cast<uint32_t>(i % 101),
                              i % 4 - 1,
                              "n" + std::to_string(i) + std::string("\x82\xA0\0\xFF", 4),
                              std::to_string(i % 90),
                              i % 3 ? "" : "<c&'\">"};
            // 7919 shares no factor with 2500, so every entry gets its own second, in mixed order:
            // i = 1 lands on second 419 and i = 6 on 14, earlier although its id is higher.
            e.registeredAtMs = 1700000000000 + (i * 7919 % kCount) * 1000;
            entries.push_back(std::move(e));
        }
        std::vector<int64_t> ids;
        source->InsertBatch(entries, ids);
        // The ids are written out, so this relies on a fresh database numbering from 1. These five
        // hidden entries are the 5 in the counts expected below.
        for (const int64_t id :
             {int64_t {1}, int64_t {999}, int64_t {1000}, int64_t {1001}, int64_t {kCount}})
            ASSERT_TRUE(source->SetHidden(id, true));
    }
    {
        auto target = OpenStorage(to.Address());
        std::vector<int64_t> ids;
        target->InsertBatch({NewEntry {{5, 5, 0, "old", "", ""}, 1}}, ids);
    }

    // A target with entries is refused and left as it was.
    EXPECT_NE(MessageOf([&] {
                  CopyDatabase(from.Address(), to.Address(), false);
              }).find("holds 1 entries already"),
              std::string::npos);
    EXPECT_EQ(OpenStorage(to.Address())->Newest(0, 10).at(0).registration.name, "old");

    // The replaced entry is not counted: 2500 copied, 5 of them hidden.
    EXPECT_EQ(CopyDatabase(from.Address(), to.Address(), true), (EntryCounts {kCount, 5}));
    auto source = OpenStorage(from.Address());
    auto target = OpenStorage(to.Address());
    // Asking for one more than was inserted lets a leftover entry in the target show up as a wrong
    // size.
    const auto expected = source->Newest(0, kCount + 1);
    const auto copied = target->Newest(0, kCount + 1);
    // Must stop the test on a mismatch, as the loop indexes both lists by the same i.
    ASSERT_EQ(copied.size(), expected.size());
    for (std::size_t i = 0; i < copied.size(); ++i)
        ASSERT_EQ(Fields(copied[i]), Fields(expected[i])) << "entry #" << expected[i].id;

    // The ranking reads the same, and the counter tells a server how many are visible.
    const RankingSlice want = source->Ranked(0, 100), got = target->Ranked(0, 100);
    EXPECT_EQ(got.visible, kCount - 5);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (std::size_t i = 0; i < got.entries.size(); ++i)
        EXPECT_EQ(got.entries[i].id, want.entries[i].id);

    // New registrations take ids after the copied ones.
    std::vector<int64_t> ids;
    target->InsertBatch({NewEntry {{1, 1, 0, "new", "", ""}, 2}}, ids);
    // The copied entries brought their ids with them, so the target's own numbering has to go on
    // from 2500 and give 2501.
    EXPECT_EQ(ids, std::vector<int64_t> {kCount + 1});
}

TEST_P(DatabaseCopy, RefusesAMissingSourceAndTheSameDatabaseTwice)
{
    const auto [fromBackend, toBackend] = GetParam();
    TestDatabase from(fromBackend), to(toBackend);
    // Tried with replacing allowed, where emptying the target would empty the source as well.
    EXPECT_NE(MessageOf([&] {
                  CopyDatabase(from.Address(), from.Address(), true);
              }).find("the same database"),
              std::string::npos);
    if (fromBackend == Backend::SQLite) {
        const std::string missing = from.Address() + ".missing";
        EXPECT_NE(MessageOf([&] {
                      CopyDatabase(missing, to.Address(), false);
                  }).find("there is no database"),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

// Runs sql on the database at address, an SQLite file or a postgresql:// address, with no
// ranking tables made for it; the first column of the rows, joined with commas.
std::string Query(const std::string &address, const std::string &sql)
{
    std::string out;
    if (IsPostgresAddress(address)) {
        PGconn *c = PQconnectdb(address.c_str());
        PGresult *r = PQexec(c, sql.c_str());
        // A SELECT ends with PGRES_TUPLES_OK and a CREATE TABLE with PGRES_COMMAND_OK, which has
        // no rows and leaves out empty.
        EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK)
            << sql << ": " << PQerrorMessage(c);
        for (int i = 0; i < PQntuples(r); ++i)
            out += (i ? "," : "") + std::string(PQgetvalue(r, i, 0));
        // The values belong to the result, so they are copied into out before it is cleared.
        PQclear(r);
        PQfinish(c);
        return out;
    }
    sqlite3 *db = nullptr;
    // Creates the file if it is absent, which lets a CREATE TABLE start a new database.
    sqlite3_open(address.c_str(), &db);
    // Captures nothing so that it converts to the C callback; the text arrives through the void
    // pointer instead. Returning anything but 0 would abort the statement.
    const auto row = [](void *into, int, char **values, char **) {
        auto &text = *static_cast<std::string *>(into);
        text += (text.empty() ? "" : ",") + std::string(values[0] ? values[0] : "NULL");
        return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), row, &out, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
}

// What the database at address holds: an SQLite file's bytes, a PostgreSQL database's tables.
std::string Contents(const std::string &address)
{
    // For PostgreSQL only the table names are compared, so this notices a created table but not a
    // changed row.
    if (IsPostgresAddress(address))
        return Query(address,
                     "SELECT table_name FROM information_schema.tables WHERE "
                     "table_schema = 'public' ORDER BY 1");
    std::ifstream in(address, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(DatabaseCopy, ASourceThatIsNoRankingIsRefusedAndNeitherSideChanges)
{
    const auto [fromBackend, toBackend] = GetParam();
    TestDatabase to(toBackend);
    {
        std::vector<int64_t> ids;
        OpenStorage(to.Address())->InsertBatch({NewEntry {{5, 5, 0, "old", "", ""}, 1}}, ids);
    }
    struct Source
    {
        std::string what;
        std::string address;
        std::string refusal;
    };
    std::vector<Source> sources;
    // Each source lives as long as the test, so that what it holds can be looked at afterwards.
    std::vector<std::unique_ptr<TestDatabase>> kept;
    const auto fresh = [&] {
        kept.push_back(std::make_unique<TestDatabase>(fromBackend));
        return kept.back()->Address();
    };
    if (fromBackend == Backend::SQLite) {
        const std::string empty = fresh();
        // SQLite takes a file of zero bytes for a valid empty database, so the refusal here is
        // about the missing table, not the file format.
        std::ofstream(empty).flush();
        sources.push_back({"an empty file", empty, "it has no table ranking_entry"});
        const std::string text = fresh();
        std::ofstream(text) << "a note that is no database at all\n";
        sources.push_back({"a text file", text, "file is not a database"});
    } else {
        sources.push_back({"an empty database", fresh(), "it has no table ranking_entry"});
    }
    const std::string unrelated = fresh();
    Query(unrelated, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
    sources.push_back({"another program's database", unrelated, "it has no table ranking_entry"});
    // The table has id and points, so percent is the column reported missing.
    const std::string partial = fresh();
    Query(partial, "CREATE TABLE ranking_entry (id INTEGER PRIMARY KEY, points INTEGER)");
    sources.push_back(
        {"a table of the same name", partial, "its table ranking_entry has no column percent"});

    for (const Source &source : sources) {
        const std::string contents = Contents(source.address);
        // Replacing is allowed, so the source must be judged before the target is emptied.
        const std::string message =
            MessageOf([&] { CopyDatabase(source.address, to.Address(), true); });
        EXPECT_NE(message.find(source.refusal), std::string::npos)
            << source.what << ": " << message;
        // Nothing created in the source, nothing emptied in the target.
        EXPECT_EQ(Contents(source.address), contents) << source.what;
        // On an emptied target, at(0) throws and fails the test too.
        EXPECT_EQ(OpenStorage(to.Address())->Newest(0, 10).at(0).registration.name, "old")
            << source.what;
    }
}

TEST(DatabaseCopyCommand, ARefusalEndsWithStatusOneAndLeavesTheTargetAsItWas)
{
    TempDir dir;
    const auto path = [&](const char *name) {
        return (dir.Path() / name).string();
    };
    const std::string ranking = path("ranking.sqlite3"), target = path("target.sqlite3"),
                      empty = path("empty.sqlite3");
    std::ofstream(empty).flush();
    // The two databases differ only in the entry's name, which later tells whose content the
    // target holds.
    for (const auto &[database, name] : {std::pair {ranking, "new"}, std::pair {target, "old"}}) {
        std::vector<int64_t> ids;
        OpenStorage(database)->InsertBatch({NewEntry {{5, 5, 0, name, "", ""}, 1}}, ids);
    }
    // Opens the target anew on each call; the closing semicolon makes "old;" stand for exactly one
    // entry.
    const auto targetNames = [&] {
        std::string names;
        for (const StoredEntry &e : OpenStorage(target)->Newest(0, 10))
            names += e.registration.name + ";";
        return names;
    };
    // The first is refused despite --replace, the second for want of it.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"copy", "--from", empty, "--to", target, "--replace"}, "is not a ranking database"},
        {{"copy", "--from", ranking, "--to", target}, "holds 1 entries already"},
    };
    for (const auto &[arguments, error] : refused) {
        Process copy(dir, arguments);
        EXPECT_EQ(copy.Wait(), 1) << arguments[2];
        EXPECT_NE(copy.Err().find(error), std::string::npos) << copy.Err();
        EXPECT_EQ(targetNames(), "old;") << arguments[2];
    }
    // The second refused command with --replace added now succeeds, so the flag alone made the
    // difference.
    Process copy(dir, {"copy", "--from", ranking, "--to", target, "--replace"});
    EXPECT_EQ(copy.Wait(), 0) << copy.Err();
    EXPECT_EQ(targetNames(), "new;");
}

INSTANTIATE_TEST_SUITE_P(SQLite, DatabaseCopy,
                         testing::Values(Direction {Backend::SQLite, Backend::SQLite}));
// Both pairs that need a PostgreSQL server carry this prefix, so a test filter can pick or skip
// them together.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, DatabaseCopy,
                         testing::Values(Direction {Backend::SQLite, Backend::PostgreSQL},
                                         Direction {Backend::PostgreSQL, Backend::SQLite}));

} // namespace
