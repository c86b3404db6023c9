// An SQLite database made before registrations were kept out of the index on names: opened, it is
// upgraded in place, once, and every read finds what it found before, as do the registrations
// stored after it, folded into that index or not yet; and a fold that goes in parts.
#include "net/ranking_protocol.h"

#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char *kOldSchema = R"sql(
CREATE TABLE ranking_entry (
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
CREATE INDEX ranking_entry_order
    ON ranking_entry (points DESC, registered_at, id) WHERE hidden = 0;
CREATE INDEX ranking_entry_registered
    ON ranking_entry (registered_at, points) WHERE hidden = 0;
CREATE INDEX ranking_entry_hidden ON ranking_entry (id) WHERE hidden = 1;
CREATE INDEX ranking_entry_name
    ON ranking_entry (name, registered_at, id) WHERE hidden = 0;
CREATE TABLE ranking_change (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version INTEGER NOT NULL,
    visible INTEGER NOT NULL
);
INSERT INTO ranking_change VALUES (1, 3, 2);
CREATE TABLE ranking_probe (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    probed_at INTEGER NOT NULL
);
INSERT INTO ranking_entry VALUES (1, 500, 50, 0, CAST('alice' AS BLOB), '20', '', 1000, 0);
INSERT INTO ranking_entry VALUES (2, 900, 90, 1, CAST('alice' AS BLOB), '20', '', 2000, 1);
INSERT INTO ranking_entry VALUES (3, 700, 70, 2, CAST('bob' AS BLOB), '30', '', 3000, 0);
)sql";

// The first column of the first row of sql on the file, read by a connection of its own.
std::string Scalar(const std::string &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt *stmt = nullptr;
    std::string value = "(none)";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK
        && sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
        value = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return value;
}

std::vector<int64_t> IdsOf(const std::vector<StoredEntry> &entries)
{
    std::vector<int64_t> ids;
    for (const StoredEntry &e : entries)
        ids.push_back(e.id);
    return ids;
}
std::vector<int64_t> IdsOf(const NamedEntries &named)
{
    return IdsOf(named.entries);
}

TEST(SqliteSchema, AnOldDatabaseIsUpgradedInPlaceAndEveryNameIsFoundFoldedOrNot)
{
    TempDir dir;
    const std::string file = (dir.Path() / "old.sqlite3").string();
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, kOldSchema, nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    const auto indexSql = [&](const std::string &name) {
        return Scalar(file, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'");
    };
    const auto unnamed = [&] {
        return Scalar(file, "SELECT count(*) FROM ranking_entry WHERE named = 0");
    };
    std::vector<int64_t> ids;
    {
        auto storage = OpenStorage(file);
        EXPECT_NE(indexSql("ranking_entry_name").find("named = 1"), std::string::npos);
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({1}));
        EXPECT_EQ(storage->Counts(), (EntryCounts {3, 1}));
        EXPECT_EQ(storage->Version(), 3u);

        // Two registrations of the same name, outside the index on names until the fold, and a
        // hidden one in either state left out.
        storage->InsertBatch({NewEntry {{600, 60, 0, "alice", "20", ""}, 4000},
                              NewEntry {{100, 10, 0, "alice", "20", ""}, 5000}},
                             ids);
        ASSERT_EQ(ids, std::vector<int64_t>({4, 5}));
        EXPECT_EQ(unnamed(), "2");
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({1, 4, 5}));
        // Each player once, at their best: alice's is not folded in yet, and ranks above the
        // entry of hers that is.
        EXPECT_EQ(IdsOf(storage->BestOfEach(std::nullopt, 10)), std::vector<int64_t>({3, 4}));
        EXPECT_TRUE(storage->SetHidden(5, true));
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({1, 4}));
        storage->TidyUp(true);
        EXPECT_EQ(unnamed(), "1"); // the hidden one, folded once it is shown again
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({1, 4}));
        EXPECT_EQ(IdsOf(storage->BestOfEach(std::nullopt, 10)), std::vector<int64_t>({3, 4}));
        EXPECT_TRUE(storage->SetHidden(5, false));
        EXPECT_TRUE(storage->SetHidden(1, true));
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({4, 5}));
        EXPECT_EQ(IdsOf(storage->Named("bob")), std::vector<int64_t>({3}));
        EXPECT_EQ(storage->Ranked(0, 10).entries.size(), 3u);
    }
    // Opened again, nothing is done twice and nothing is lost; what was left out is folded in.
    {
        auto storage = OpenStorage(file);
        EXPECT_EQ(unnamed(), "0");
        EXPECT_EQ(storage->Counts(), (EntryCounts {5, 2}));
        EXPECT_EQ(IdsOf(storage->Named("alice")), std::vector<int64_t>({4, 5}));
        EXPECT_EQ(IdsOf(storage->BestOfEach(std::nullopt, 10)), std::vector<int64_t>({3, 4}));
    }
    // The copy and the backup of the upgraded file hold every entry, named or not.
    {
        auto storage = OpenStorage(file);
        storage->InsertBatch({NewEntry {{800, 80, 0, "carol", "40", ""}, 6000}}, ids);
    }
    const std::string copy = (dir.Path() / "copy.sqlite3").string();
    EXPECT_EQ(CopyDatabase(file, copy, false), (EntryCounts {6, 2}));
    EXPECT_EQ(IdsOf(OpenStorage(copy)->Named("carol")), std::vector<int64_t>({6}));
    EXPECT_EQ(BackUpDatabase(file, (dir.Path() / "backup.sqlite3").string()), (EntryCounts {6, 2}));
}

TEST(SqliteSchema, TheServerFoldsItsRegistrationsIntoTheIndexOnNames)
{
    TempDir dir;
    const std::string file = (dir.Path() / "r.sqlite3").string();
    const auto server = StartServer(file);
    for (uint32_t points : {0u, 100u, 200u})
        ASSERT_EQ(HttpGet(server->Port(), RegistrationTarget(points, "dave", "20", 0, "", 50)),
                  "OK.");
    ASSERT_TRUE(WaitFor(30s, [&] {
        return Scalar(file, "SELECT count(*) FROM ranking_entry WHERE named = 0") == "0";
    }));
    EXPECT_EQ(Scalar(file,
                     "SELECT count(*) FROM ranking_entry INDEXED BY ranking_entry_name "
                     "WHERE hidden = 0 AND named = 1 AND name = CAST('dave' AS BLOB)"),
              "3");
}

// Many registrations waiting: the fold goes in parts, a range of names each (the writer commits
// between two), and every entry is found by its name all along.
TEST(SqliteSchema, AFoldOfManyGoesInPartsAndEveryNameIsFoundMeanwhile)
{
    TempDir dir;
    const std::string file = (dir.Path() / "r.sqlite3").string();
    auto storage = OpenStorage(file);
    constexpr int kNames = 300, kEntries = 4000;
    std::vector<NewEntry> entries;
    for (int i = 0; i < kEntries; ++i)
        entries.push_back(NewEntry {
            {static_cast<uint32_t>(i % 2000), 50, 0, "p" + std::to_string(i % kNames), "20", ""},
            1000 + i});
    std::vector<int64_t> ids;
    storage->InsertBatch(entries, ids);
    const auto found = [&] {
        std::size_t n = 0;
        for (int i = 0; i < kNames; ++i)
            n += storage->Named("p" + std::to_string(i)).entries.size();
        return n;
    };
    std::this_thread::sleep_for(300ms); // past the time the registrations may wait
    int parts = 0;
    while (storage->TidyUp(false) != Storage::Clock::time_point::max()) {
        ++parts;
        ASSERT_LT(parts, 100);
        EXPECT_EQ(found(), std::size_t {kEntries});
    }
    EXPECT_GE(parts, 3);
    EXPECT_EQ(Scalar(file, "SELECT count(*) FROM ranking_entry WHERE named = 0"), "0");
    EXPECT_EQ(found(), std::size_t {kEntries});
    EXPECT_EQ(storage->BestOfEach(std::nullopt, 1000).size(), std::size_t {kNames});
}

} // namespace
