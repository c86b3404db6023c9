#pragma once

#include "storage/storage.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

// The embedded default: one file in WAL mode, whose batches InsertBatch commits durably and
// InsertBatchUnflushed leaves to Flush (the store flushes apart from its commits, and copies its
// log in by CopyLogIn). One writing connection; readers take pooled connections of
// their own, which WAL lets read while a write is in progress. A reader's statement that has run
// for readLimit (a disk that answers slowly or stalls between reads) is given up with
// StorageError, as PostgreSQL's reads are at theirs.
inline constexpr std::chrono::milliseconds kSqliteReadLimit {15000};
std::unique_ptr<Storage> OpenSqliteStorage(const std::string &path,
                                           std::chrono::milliseconds readLimit = kSqliteReadLimit);

// Every entry of the ranking in the SQLite file at path, read from one snapshot through a
// read-only connection: nothing is created or changed, and a file that holds no ranking is
// refused (StorageError).
std::unique_ptr<EntryStream> ReadSqliteRanking(const std::string &path, std::size_t batchSize);

// Copies the database at path, as it stands at one moment, into file, which must not exist yet;
// safe while a server writes to it. Returns the counts read back from the copy.
EntryCounts BackUpSqliteDatabase(const std::string &path, const std::string &file);
