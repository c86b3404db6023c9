#pragma once

#include "http/ranking_server.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A command line that cannot be used; what() is the one line to print.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

struct CommandLine
{
    enum class Command { Serve, List, Hide, Restore, Backup, Copy, Help, Version };
    Command command = Command::Serve;
    std::string database; // empty: the default SQLite file
    // serving: what the options set, and the server's defaults for the rest
    RankingServer::Options server;
    std::string logFile; // empty: standard error as it was given
    // list, hide, restore
    int64_t id = 0;
    int64_t limit = 50;
    int64_t offset = 0;
    // backup
    std::string backupFile;
    // copy
    std::string copyFrom, copyTo;
    bool replace = false;
};

CommandLine ParseCommandLine(const std::vector<std::string> &arguments);

extern const char *const kUsage;
// The project's version, as --version prints it after the program's name.
extern const char *const kVersion;
