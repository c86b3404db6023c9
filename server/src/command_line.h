#pragma once

#include "client_address.h"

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
    std::string address = "127.0.0.1";
    uint16_t port = 80;
    std::string database; // empty: the default SQLite file
    unsigned registrationsPerMinute = 30;
    unsigned threads = 0;
    std::size_t maxConnections = 10000;
    std::size_t maxConnectionsPerClient = 256;
    std::vector<AddressRange> trustedProxies;
    std::vector<AddressRange> metricsFrom; // empty: loopback
    bool accessLog = false;
    unsigned idleExitSeconds = 0; // 0: never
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
