#pragma once

#include "storage/storage.h"

#include <cstddef>
#include <memory>
#include <string>

// PostgreSQL through libpq, for rankings that several server processes share. The same tables
// and semantics as the SQLite store; commits wait for the WAL flush (synchronous_commit on).
std::unique_ptr<Storage> OpenPostgresStorage(const std::string &uri);

// Every entry of the ranking at uri, read from one snapshot in a read-only transaction: nothing
// is created or changed, and a database that holds no ranking is refused (StorageError, naming it
// as shown).
std::unique_ptr<EntryStream> ReadPostgresRanking(const std::string &uri, const std::string &shown,
                                                 std::size_t batchSize);
