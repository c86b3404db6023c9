#include "storage/storage_factory.h"

#include "storage/postgres_storage.h"
#include "storage/sqlite_storage.h"

#include <cstdlib>
#include <filesystem>

namespace {

std::string MaskUserPassword(const std::string &database)
{
    // scheme://user:password@host/... : mask what lies between the first ":" after the scheme
    // and the "@".
    const std::size_t start = database.find("://") + 3;
    const std::size_t at = database.find('@', start);
    if (at == std::string::npos)
        return database;
    const std::size_t colon = database.find(':', start);
    if (colon == std::string::npos || colon > at)
        return database;
    return database.substr(0, colon + 1) + "***" + database.substr(at);
}

} // namespace

bool IsPostgresAddress(const std::string &database)
{
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

EntryCounts BackUpDatabase(const std::string &database, const std::string &file)
{
    if (IsPostgresAddress(database))
        throw StorageError("a PostgreSQL database is backed up with pg_dump (pg_dump -Fc -f FILE "
                           "DBNAME), not with this command");
    return BackUpSqliteDatabase(database, file);
}

namespace {

bool SameDatabase(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    std::error_code ec;
    return !IsPostgresAddress(a) && !IsPostgresAddress(b) && std::filesystem::equivalent(a, b, ec);
}

// Large enough that a round trip per batch costs little, small enough that memory stays bounded
// whatever the size of the database.
constexpr std::size_t kCopyBatch = 1000;

} // namespace

EntryCounts CopyDatabase(const std::string &from, const std::string &to, bool replace)
{
    if (SameDatabase(from, to))
        throw StorageError("--from and --to name the same database");
    EntryCounts copied;
    {
        // The source is read as it is, never created or changed, and checked before the target
        // is even opened: a mistyped or unrelated source must neither become a new empty ranking
        // nor, copied with --replace, empty the target.
        const auto entries = IsPostgresAddress(from)
            ? ReadPostgresRanking(from, PrintableDatabase(from), kCopyBatch)
            : ReadSqliteRanking(from, kCopyBatch);
        auto target = OpenStorage(to);
        if (const int64_t held = target->Counts().total; held > 0 && !replace)
            throw StorageError(PrintableDatabase(to) + " holds " + std::to_string(held)
                               + " entries already; nothing was copied (--replace empties it "
                                 "first)");
        copied = target->ImportAll(*entries, replace);
    }
    // Read back anew, as a server opening the target will see it.
    CheckCopiedCounts(OpenStorage(to)->Counts(), copied);
    return copied;
}

std::unique_ptr<Storage> OpenStorage(const std::string &database)
{
    if (IsPostgresAddress(database))
        return OpenPostgresStorage(database);
    return OpenSqliteStorage(database);
}

std::string DefaultDatabasePath()
{
    std::filesystem::path base;
    if (const char *xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/')
        base = xdg;
    else if (const char *home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local/share";
    else
        throw StorageError("neither XDG_DATA_HOME nor HOME is set: give --database PATH");
    return (base / "hakodrop" / "ranking.sqlite3").string();
}

std::string PrintableDatabase(const std::string &database)
{
    if (!IsPostgresAddress(database))
        return database;
    std::string printable = database;
    // A password given as a parameter: "...?password=secret&...".
    for (std::size_t at = printable.find("password="); at != std::string::npos;
         at = printable.find("password=", at + 1)) {
        const std::size_t start = at + 9;
        const std::size_t end = printable.find('&', start);
        printable.replace(start, end == std::string::npos ? std::string::npos : end - start, "***");
    }
    return MaskUserPassword(printable);
}
