// hakodrop-ranking-server: serves the ranking, or runs one operator command on its database.
#include "base/log.h"
#include "daemon/command_line.h"
#include "daemon/memory.h"
#include "daemon/service_manager.h"
#include "http/ranking_server.h"
#include "net/cp932_text.h"
#include "net/ranking_protocol.h"
#include "storage/storage_factory.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace {

// Makes an entry's text fit for a terminal: control characters become "?", so a line break or
// escape sequence in a name cannot upset the listing. The test can go byte by byte because UTF-8
// builds its multibyte characters from bytes of 0x80 and up. The cast matters where char is
// signed: those bytes would be negative and count as below 0x20.
std::string ShowText(std::string_view cp932)
{
    std::string text = Cp932ToUtf8Lenient(cp932);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return text;
}

// A database named on the command line is returned as it is, with no folder made for it. Only the
// default path gets its parent folders created; folders that already exist are no error.
std::string DatabaseOf(const CommandLine &c)
{
    if (!c.database.empty())
        return c.database;
    std::string path = DefaultDatabasePath();
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec)
        throw StorageError("cannot create the folder of " + path + ": " + ec.message());
    return path;
}

int List(Storage &storage, const CommandLine &c)
{
    // Indexed by sex + 1: -1 gives "-", 0 "male", 2 "undisclosed". A value outside -1 to 2 falls
    // back to index 0 instead of reading past the array.
    static const char *const sexes[] = {"-", "male", "female", "undisclosed"};
    const auto entries = storage.Newest(c.offset, c.limit);
    if (entries.empty()) {
        std::cout << "No entries.\n";
        return 0;
    }
    for (const StoredEntry &e : entries) {
        // Stored times are in milliseconds, time_t counts seconds. The date is then shown in the
        // time zone of whoever runs the command.
        const std::time_t seconds = static_cast<std::time_t>(e.registeredAtMs / 1000);
        std::tm local {};
        localtime_r(&seconds, &local);
        char date[32];
        std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
        const Registration &r = e.registration;
        std::cout << "#" << e.id << (e.hidden ? "  [hidden]" : "") << "  " << date << "  "
                  << r.points << " points  " << r.percent << " %\n"
                  << "    name: " << ShowText(r.name) << "  age: " << ShowText(r.age)
                  << "  sex: " << sexes[(r.sex >= -1 && r.sex <= 2) ? r.sex + 1 : 0] << "\n"
                  << "    comment: " << ShowText(r.comment) << "\n";
    }
    return 0;
}

// The result is the process's exit status: 1 when storage reports that no entry has this id, so
// scripts can tell.
int SetHidden(Storage &storage, const CommandLine &c, bool hidden)
{
    if (!storage.SetHidden(c.id, hidden)) {
        Log(Severity::Error, "there is no entry #" + std::to_string(c.id));
        return 1;
    }
    std::cout << "Entry #" << c.id << (hidden ? " is hidden." : " is shown again.") << "\n";
    return 0;
}

// Reads "1 entry (0 hidden)" or "5 entries (2 hidden)"; the total includes the hidden ones.
std::string Counted(const EntryCounts &counts)
{
    return std::to_string(counts.total) + (counts.total == 1 ? " entry (" : " entries (")
        + std::to_string(counts.hidden) + " hidden)";
}

int BackUp(const std::string &database, const CommandLine &c)
{
    const EntryCounts counts = BackUpDatabase(database, c.backupFile);
    std::cout << "Backed up " << database << " to " << c.backupFile << ": " << Counted(counts)
              << ".\n";
    return 0;
}

int Copy(const CommandLine &c)
{
    const EntryCounts copied = CopyDatabase(c.copyFrom, c.copyTo, c.replace);
    std::cout << "Copied " << Counted(copied) << " from " << PrintableDatabase(c.copyFrom) << " to "
              << PrintableDatabase(c.copyTo) << ".\n";
    return 0;
}

} // namespace

// Exit status 0 means done, 1 a failure or an id without an entry, 2 an unusable command line.
int main(int argc, char **argv)
{
    // Past a file size limit a write fails with EFBIG, which the database reports and survives;
    // SIGXFSZ's default action would end the process with registrations in flight.
    std::signal(SIGXFSZ, SIG_IGN);
    // A log pipe whose reader went away must not end the process with answers in flight: the
    // write fails with EPIPE instead, and the line is dropped.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const CommandLine c = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        if (c.command == CommandLine::Command::Help) {
            std::cout << kUsage;
            return 0;
        }
        if (c.command == CommandLine::Command::Version) {
            std::cout << kProgramName << " " << kVersion << "\n";
            return 0;
        }
        // Has to come before DatabaseOf, which would create the default database's folder although
        // copy never uses it.
        if (c.command == CommandLine::Command::Copy)
            return Copy(c);
        const std::string database = DatabaseOf(c);
        if (c.command == CommandLine::Command::Backup)
            return BackUp(database, c);
        if (c.command != CommandLine::Command::Serve) {
            auto storage = OpenStorage(database);
            if (c.command == CommandLine::Command::List)
                return List(*storage, c);
            // Only hide and restore get this far, so whatever is not Hide restores.
            return SetHidden(*storage, c, c.command == CommandLine::Command::Hide);
        }
        RankingServer::Options options = c.server;
        // Done before the sockets, the storage and the server are set up, so that what they log
        // already goes to the file.
        if (!c.logFile.empty())
            RedirectStandardError(c.logFile);
        // The path is captured by value, so the callback does not depend on c. A failed reopening
        // is caught inside it and logged, and so does not reach the server as an exception.
        options.reopenLogs = [file = c.logFile] {
            if (file.empty()) {
                Log(Severity::Info, "SIGHUP or SIGUSR1: no --log-file to reopen; serving on");
                return;
            }
            try {
                RedirectStandardError(file);
                Log(Severity::Info, "log file reopened: " + file);
            } catch (const std::exception &e) {
                Log(Severity::Error, std::string(e.what()) + "; the log goes on to the old file");
            }
        };
        options.listenSockets = ActivatedSockets();
        TuneMemoryForServing();
        // The lambda refers to database, which is declared before server and therefore outlives
        // it.
        RankingServer server([&] { return OpenStorage(database); }, options);
        std::string serving;
        for (const std::string &address : server.Addresses())
            serving += (serving.empty() ? "serving http://" : " and http://") + address
                + std::string(kRankingDirectory);
        serving += " from " + PrintableDatabase(database);
        // std::endl flushes, so the line is out before Run takes over, even when standard output
        // is a pipe.
        std::cout << kProgramName << ": " << serving << std::endl;
        // Ready once Run's threads serve: the sockets listen and the database is open by now.
        server.Run([&] { NotifyReady(serving); }, NotifyStopping);
        return 0;
    } catch (const UsageError &e) {
        // This handler must stay ahead of the general one: UsageError is a std::exception as well
        // and would otherwise end with status 1.
        Log(Severity::Error, e.what());
        return 2;
    } catch (const std::exception &e) {
        Log(Severity::Error, e.what());
        return 1;
    }
}
