// The SQLite file under a running server: removed or replaced at its path, or on a disk that
// filled up (a small ext4 file system in a file, mounted through a loop device). /healthz says so
// every time it is asked, and no registration is answered "OK." that the next start would not find.
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include "storage/sqlite_storage.h"

#include "support/server_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kUnhealthy = "HTTP/1.1 503 Service Unavailable";
constexpr const char *kNotStored = "HTTP/1.1 503 The ranking could not be stored, try again later";

std::string Register(uint16_t port, uint32_t points, const std::string &name)
{
    try {
        return HttpGet(port, RegistrationTarget(points, name, "", 0, "", 50));
    } catch (const HttpError &e) {
        return e.what();
    }
}

TEST(DatabaseFile, ADeletedOrReplacedFileIsUnhealthyAndStoresNothing)
{
    struct Case
    {
        const char *what;
        void (*change)(const std::filesystem::path &db);
    };
    const Case cases[] = {
        {"deleted",
         [](const std::filesystem::path &db) {
             for (const char *suffix : {"", "-wal", "-shm"})
                 std::filesystem::remove(db.string() + suffix);
         }},
        {"replaced",
         [](const std::filesystem::path &db) {
             std::filesystem::copy_file(db, db.string() + ".new");
             std::filesystem::rename(db.string() + ".new", db);
         }},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const auto db = dir.Path() / "r.sqlite3";
        const auto server = StartServer(db.string());
        const uint16_t port = server->Port();
        ASSERT_EQ(Register(port, 100, "before"), "OK.") << c.what;
        EXPECT_EQ(StatusOf(port, "/healthz"), "200") << c.what;
        c.change(db);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(StatusOf(port, "/healthz"), kUnhealthy) << c.what;
        EXPECT_EQ(Register(port, 900, "lost"), kNotStored) << c.what;
    }
}

// A reader's statement is given up at its limit however long the disk would take: with no time at
// all, every read longer than a few steps fails (and says why), while the writer, which has no
// such limit, stores on; with the usual limit the same reads are answered.
// A long stream of batches committed back to back and flushed apart, with the store tidied up on
// another thread all along, as the writer's threads do: the log starts over again
// and again instead of growing with them (600 batches write some 140 MB into it), the database
// file itself takes the entries, and every one is there when the store is opened again.
TEST(DatabaseFile, TheLogIsCopiedInAndStartsOverUnderAStreamOfBatches)
{
    TempDir dir;
    const std::filesystem::path db = dir.Path() / "r.sqlite3";
    const std::filesystem::path log = db.string() + "-wal";
    constexpr int kBatches = 600, kBatchSize = 50;
    std::uintmax_t longest = 0;
    {
        auto storage = OpenSqliteStorage(db.string());
        ASSERT_TRUE(storage->FlushesApart());
        std::atomic<bool> writing {true};
        std::thread copier([&] {
            while (writing) {
                storage->TidyUp(false);
                std::this_thread::yield();
            }
        });
        std::vector<NewEntry> entries(kBatchSize);
        std::vector<int64_t> ids;
        for (int b = 0; b < kBatches; ++b) {
            for (int i = 0; i < kBatchSize; ++i) {
                const int n = b * kBatchSize + i;
                entries[i].registration.points = static_cast<uint32_t>(10 * (n * 7 % 235));
                entries[i].registration.name = "n" + std::to_string(n % 997);
                entries[i].registeredAtMs = 1000 + n;
            }
            storage->InsertBatchUnflushed(entries, ids);
            storage->Flush();
            longest = std::max(longest, std::filesystem::file_size(log));
        }
        writing = false;
        copier.join();
        EXPECT_LT(longest, std::uintmax_t {48} << 20);
        EXPECT_GT(std::filesystem::file_size(db), std::uintmax_t {1} << 20);
    }
    EXPECT_EQ(OpenSqliteStorage(db.string())->Counts().total, kBatches * kBatchSize);
}

TEST(DatabaseFile, AReadPastItsTimeLimitIsGivenUpAndWritesGoOn)
{
    TempDir dir;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    std::vector<NewEntry> entries(3000);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        entries[i].registration.points = static_cast<uint32_t>(10 * (i % 234));
        entries[i].registration.name = "n" + std::to_string(i);
        entries[i].registeredAtMs = 1000 + static_cast<int64_t>(i);
    }
    std::vector<int64_t> ids;
    OpenSqliteStorage(db)->InsertBatch(entries, ids);
    const auto hung = OpenSqliteStorage(db, std::chrono::milliseconds(0));
    try {
        hung->RankedWithin(0, INT64_MAX, 100, 50);
        ADD_FAILURE() << "a period read past its limit was answered";
    } catch (const StorageError &e) {
        EXPECT_NE(std::string(e.what()).find("given up (is the disk hanging?)"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(hung->FindByName("n12", 0, 50), StorageError);
    EXPECT_EQ(hung->InsertBatch({entries[0]}, ids), 2u);
    const auto usual = OpenSqliteStorage(db);
    EXPECT_EQ(usual->RankedWithin(0, INT64_MAX, 100, 50).entries.size(), 50u);
    EXPECT_EQ(usual->FindByName("n12", 0, 50).total, 111);
}

// An 8 MB ext4 file system of its own in a folder, unmounted with it; skipped where the test may
// not make one (not root, no loop device).
class SmallFileSystem
{
public:
    explicit SmallFileSystem(const std::filesystem::path &at)
        : m_at(at)
    {
        std::filesystem::create_directory(at);
        const std::string image = at.string() + ".img";
        if (geteuid() != 0) {
            m_error = "the tests do not run as root";
            return;
        }
        const int made =
            std::system(("truncate -s 8M " + ShellQuote(image) + " && mkfs.ext4 -q -F "
                         + ShellQuote(image) + " >/dev/null 2>&1 && mount -o loop "
                         + ShellQuote(image) + " " + ShellQuote(at.string()) + " 2>/dev/null")
                            .c_str());
        if (made == 0)
            m_mounted = true;
        else
            m_error = "mkfs.ext4 or mount -o loop failed";
    }
    ~SmallFileSystem()
    {
        if (m_mounted)
            umount2(m_at.c_str(), MNT_DETACH); // the loop device goes with it (autoclear)
    }
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;
    bool Mounted() const { return m_mounted; }
    const std::string &Error() const { return m_error; }

private:
    std::filesystem::path m_at;
    bool m_mounted = false;
    std::string m_error;
};

TEST(DatabaseFile, AFullDiskIsUnhealthyEveryTimeUntilThereIsRoomAgain)
{
    TempDir dir;
    const SmallFileSystem disk(dir.Path() / "disk");
    if (!disk.Mounted())
        GTEST_SKIP() << "no small file system to fill: " << disk.Error();
    const auto db = dir.Path() / "disk" / "r.sqlite3";
    {
        const auto server = StartServer(db.string());
        const uint16_t port = server->Port();
        ASSERT_EQ(Register(port, 100, "before"), "OK.");
        EXPECT_EQ(StatusOf(port, "/healthz"), "200");
        // Every block taken.
        const auto filler = dir.Path() / "disk" / "filler";
        {
            std::ofstream out(filler, std::ios::binary);
            const std::vector<char> block(65536, 'x');
            while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
                out.flush();
        }
        // A refused registration leaves the blocks it took before the disk ran out, where a
        // probe's one row still fits: the probe's own commit is no proof of room. (A few blocks
        // the file system finds again may take a registration or two.)
        int healthy = 0;
        for (int i = 0; i < 20; ++i) {
            Register(port, 900, "pressing");
            const std::string status = StatusOf(port, "/healthz");
            EXPECT_TRUE(status == "200" || status == kUnhealthy) << status;
            healthy += status == "200";
        }
        EXPECT_EQ(healthy, 0) << "of 20 probes on a full disk";
        std::filesystem::remove(filler);
        EXPECT_EQ(StatusOf(port, "/healthz"), "200");
        EXPECT_EQ(Register(port, 200, "after"), "OK.");
    }
}

} // namespace
