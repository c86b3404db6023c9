// The operator's backup of an SQLite database while a server writes to it, and the copy of every
// entry between databases of either kind.
#include "net/ranking_protocol.h"

#include "server_fixture.h"
#include "storage_factory.h"

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

using namespace std::chrono_literals;

// Runs the action and turns the StorageError it throws into its text, so a test can search for a
// phrase in it. An action that succeeds yields "no failure", which holds none of the phrases the
// tests look for, so a missing refusal fails the check. Other exceptions pass through.
std::string MessageOf(const std::function<void()> &run)
{
    try {
        run();
    } catch (const StorageError &e) {
        return e.what();
    }
    return "no failure";
}

TEST(DatabaseBackup, HoldsEveryEntryConfirmedBeforeItBeganWhileRegistrationsGoOn)
{
    TempDir dir;
    const std::string db = (dir.path() / "r.sqlite3").string();
    const auto server = StartServer(db);
    std::mutex confirmedMutex;
    std::set<std::string> confirmed;
    std::atomic<bool> stop {false};
    std::vector<std::thread> writers;
    // The thread number starts each name, as in "2-17", so no two writers register the same name
    // and the size of the set counts registrations.
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::string name = std::to_string(t) + "-" + std::to_string(i);
                // A name counts as confirmed only once the server has answered "OK.". The request
                // runs outside the lock, so the four writers really do overlap.
                if (HttpGet(server->port(), RegistrationTarget(10, name, "", 0, "", 50)) == "OK.") {
                    std::lock_guard lock(confirmedMutex);
                    confirmed.insert(name);
                }
            }
        });
    // The sleep comes before the lock, and the lock ends with each round, so the writers can add
    // names between two looks.
    while (true) { // well into the load
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(confirmedMutex);
        if (confirmed.size() >= 200)
            break;
    }
    // Taken before the backup starts: only these names must be in it. A registration confirmed
    // while it runs may be in the copy or not.
    std::set<std::string> before;
    {
        std::lock_guard lock(confirmedMutex);
        before = confirmed;
    }
    const std::string file = (dir.path() / "backup.sqlite3").string();
    const EntryCounts counts = BackUpDatabase(db, file);
    // Set only after the backup has returned, so the writers keep registering for as long as it
    // runs.
    stop = true;
    for (auto &t : writers)
        t.join();

    std::set<std::string> copied;
    for (const StoredEntry &e : OpenStorage(file)->Newest(0, 1000000))
        copied.insert(e.registration.name);
    // The reported total is compared with what the file holds, not with the confirmed names, since
    // the copy may hold more than those.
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
    const std::string missing = (dir.path() / "none.sqlite3").string();
    const std::string file = (dir.path() / "b.sqlite3").string();
    EXPECT_NE(MessageOf([&] { BackUpDatabase(missing, file); }).find("there is no database"),
              std::string::npos);
    EXPECT_NE(
        MessageOf([&] { BackUpDatabase("postgresql://u@127.0.0.1/db", file); }).find("pg_dump"),
        std::string::npos);
    // SQLite creates a missing file when it opens one by default, so a refusal must also leave
    // neither path behind.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

// The tuple holds references into the entry, so it must not outlive it. Comparing two of them
// compares the values of all nine fields.
auto Fields(const StoredEntry &e)
{
    const Registration &r = e.registration;
    return std::tie(e.id, r.points, r.percent, r.sex, r.name, r.age, r.comment, e.registeredAtMs,
                    e.hidden);
}

using Direction = std::tuple<Backend, Backend>;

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
        auto source = OpenStorage(from.address());
        std::vector<NewEntry> entries;
        for (int i = 0; i < kCount; ++i) {
            NewEntry e;
            // Points repeat after 2341 entries (i = 0 and i = 2341 both get 0), so the ranking has
            // ties. The explicit length 4 keeps the zero byte and the one after it in the name.
            e.registration = {static_cast<uint32_t>(i * 7 % 2341),
                              static_cast<uint32_t>(i % 101),
                              i % 4 - 1,
                              "n" + std::to_string(i) + std::string("\x82\xA0\0\xFF", 4),
                              std::to_string(i % 90),
                              i % 3 ? "" : "<c&'\">"};
            // 7919 and 2500 share no factor, so every date is different, but they jump about: i =
            // 5 gives 2095 s past the base and i = 6 only 14 s.
            e.registeredAtMs = 1700000000000 + (i * 7919 % kCount) * 1000;
            entries.push_back(std::move(e));
        }
        std::vector<int64_t> ids;
        source->InsertBatch(entries, ids);
        // Relies on ids counting from 1 in a new database: the first, the last and three around
        // 1000.
        for (const int64_t id :
             {int64_t {1}, int64_t {999}, int64_t {1000}, int64_t {1001}, int64_t {kCount}})
            ASSERT_TRUE(source->SetHidden(id, true));
    }
    {
        auto target = OpenStorage(to.address());
        std::vector<int64_t> ids;
        // This one entry makes the copy without replacement refuse, and must be gone after the
        // copy with it.
        target->InsertBatch({NewEntry {{5, 5, 0, "old", "", ""}, 1}}, ids);
    }

    // A target with entries is refused and left as it was.
    EXPECT_NE(MessageOf([&] {
                  CopyDatabase(from.address(), to.address(), false);
              }).find("holds 1 entries already"),
              std::string::npos);
    EXPECT_EQ(OpenStorage(to.address())->Newest(0, 10).at(0).registration.name, "old");

    // The total includes the hidden entries: 2500 in all, 5 of them hidden.
    EXPECT_EQ(CopyDatabase(from.address(), to.address(), true), (EntryCounts {kCount, 5}));
    auto source = OpenStorage(from.address());
    auto target = OpenStorage(to.address());
    // Asking for one more than was inserted lets a leftover entry show up in the size check.
    const auto expected = source->Newest(0, kCount + 1);
    const auto copied = target->Newest(0, kCount + 1);
    ASSERT_EQ(copied.size(), expected.size());
    for (std::size_t i = 0; i < copied.size(); ++i)
        ASSERT_EQ(Fields(copied[i]), Fields(expected[i])) << "entry #" << expected[i].id;

    // The ranking reads the same, and the counter tells a server how many are visible.
    const RankingSlice want = source->Ranked(0, 100), got = target->Ranked(0, 100);
    // Hidden entries don't count here: 2500 - 5 = 2495.
    EXPECT_EQ(got.visible, kCount - 5);
    ASSERT_EQ(got.entries.size(), want.entries.size());
    for (std::size_t i = 0; i < got.entries.size(); ++i)
        EXPECT_EQ(got.entries[i].id, want.entries[i].id);

    // New registrations take ids after the copied ones.
    std::vector<int64_t> ids;
    // The copy brings its own ids, so the target's numbering must have moved past 2500; otherwise
    // a new entry could collide with a copied one.
    target->InsertBatch({NewEntry {{1, 1, 0, "new", "", ""}, 2}}, ids);
    EXPECT_EQ(ids, std::vector<int64_t> {kCount + 1});
}

TEST_P(DatabaseCopy, RefusesAMissingSourceAndTheSameDatabaseTwice)
{
    const auto [fromBackend, toBackend] = GetParam();
    TestDatabase from(fromBackend), to(toBackend);
    // Replacement is allowed here, so the refusal can't be the one about a target that already
    // holds entries.
    EXPECT_NE(MessageOf([&] {
                  CopyDatabase(from.address(), from.address(), true);
              }).find("the same database"),
              std::string::npos);
    // Only an SQLite address is a file path that can be made to point at nothing by adding a
    // suffix.
    if (fromBackend == Backend::SQLite) {
        const std::string missing = from.address() + ".missing";
        EXPECT_NE(MessageOf([&] {
                      CopyDatabase(missing, to.address(), false);
                  }).find("there is no database"),
                  std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(missing));
    }
}

INSTANTIATE_TEST_SUITE_P(SQLite, DatabaseCopy,
                         testing::Values(Direction {Backend::SQLite, Backend::SQLite}));
// A separate prefix lets a test filter pick or leave out the directions that need a PostgreSQL
// server.
INSTANTIATE_TEST_SUITE_P(PostgreSQL, DatabaseCopy,
                         testing::Values(Direction {Backend::SQLite, Backend::PostgreSQL},
                                         Direction {Backend::PostgreSQL, Backend::SQLite}));

} // namespace
