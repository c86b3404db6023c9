#pragma once

#include "storage.h"

#include <memory>
#include <string>

// The one place that knows every backend: what a database address names, and how to open it.

// "postgresql://..." or "postgres://..." opens PostgreSQL, anything else is an SQLite file path.
// Creates the tables when they are missing. Throws StorageError with one clear line.
std::unique_ptr<Storage> OpenStorage(const std::string &database);

// Where the SQLite database lives when none is given: $XDG_DATA_HOME/hakodrop/ranking.sqlite3,
// or ~/.local/share/hakodrop/ranking.sqlite3.
std::string DefaultDatabasePath();

// The database address fit to print: a password in a PostgreSQL address is masked.
std::string PrintableDatabase(const std::string &database);
