#pragma once

#include "storage/storage.h"

#include <cstddef>
#include <memory>
#include <string>

// The embedded default: one file in WAL mode with synchronous FULL, so a committed batch is on
// disk before InsertBatch returns. One writing connection; readers take pooled connections of
// their own, which WAL lets read while a write is in progress.
std::unique_ptr<Storage> OpenSqliteStorage(const std::string &path);

// Every entry of the ranking in the SQLite file at path, read from one snapshot through a
// read-only connection: nothing is created or changed, and a file that holds no ranking is
// refused (StorageError).
std::unique_ptr<EntryStream> ReadSqliteRanking(const std::string &path, std::size_t batchSize);

// Copies the database at path, as it stands at one moment, into file, which must not exist yet;
// safe while a server writes to it. Returns the counts read back from the copy.
EntryCounts BackUpSqliteDatabase(const std::string &path, const std::string &file);
