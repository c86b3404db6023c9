#pragma once

#include "storage.h"

#include <memory>
#include <string>

// PostgreSQL through libpq, for rankings that several server processes share. The same tables
// and semantics as the SQLite store; commits wait for the WAL flush (synchronous_commit on).
std::unique_ptr<Storage> OpenPostgresStorage(const std::string &uri);
