#pragma once

#include "storage/storage.h"

#include <memory>
#include <string>

// The one place that knows every backend: what a database address names, and how to open it.

// "postgresql://..." or "postgres://..." opens PostgreSQL, anything else is an SQLite file path.
// Creates the tables when they are missing. Throws StorageError with one clear line.
std::unique_ptr<Storage> OpenStorage(const std::string &database);

bool IsPostgresAddress(const std::string &database);

// A consistent copy of an SQLite database into file, which must not exist yet, safe while a
// server runs; a PostgreSQL address is refused with a pointer to pg_dump. Returns the counts read
// back from the copy. Throws StorageError.
EntryCounts BackUpDatabase(const std::string &database, const std::string &file);

// Copies every entry, with its id, date and hidden flag, from one database to another (either
// backend either way) in one transaction of the target, and checks the counts stored against the
// source's. The source is only read, and refused before the target is opened when it holds no
// ranking. A target that holds entries is refused unless replace, which empties it in the same
// transaction. Returns the counts copied. Throws StorageError.
EntryCounts CopyDatabase(const std::string &from, const std::string &to, bool replace);

// Where the SQLite database lives when none is given: $XDG_DATA_HOME/hakodrop/ranking.sqlite3,
// or ~/.local/share/hakodrop/ranking.sqlite3.
std::string DefaultDatabasePath();

// The database address fit to print: a password in a PostgreSQL address is masked.
std::string PrintableDatabase(const std::string &database);
