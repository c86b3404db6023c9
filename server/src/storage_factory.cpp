#include "storage_factory.h"

#include "postgres_storage.h"
#include "sqlite_storage.h"

#include <cstdlib>
#include <filesystem>

namespace {

bool IsPostgresAddress(const std::string &database)
{
    return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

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
