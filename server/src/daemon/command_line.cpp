/*
 * Turns the program's arguments into one CommandLine, or throws a UsageError with the line to
 * print. ParseCommandLine goes through the arguments once, left to right, and writes serving
 * options straight into c.server; Number and ParseListen check values on the way and throw at the
 * first bad one. Whether the options suit the command is judged after that pass, from flags that
 * record which groups of options appeared. Help and version return from inside the loop, so those
 * closing checks do not apply to them.
 */
#include "daemon/command_line.h"

#include <charconv>
#include <optional>
#include <utility>

const char *const kUsage = R"(Usage:
  hakodrop-ranking-server [--listen ADDRESS:PORT] [--database PATH|postgresql://...]
                          [--rate-limit N] [--threads N] [--max-connections N]
                          [--max-connections-per-client N] [--trusted-proxy ADDRESS[/PREFIX]]
                          [--metrics-from ADDRESS[/PREFIX]] [--access-log]
                          [--idle-exit SECONDS] [--log-file PATH]
  hakodrop-ranking-server list [--limit N] [--offset N] [--database ...]
  hakodrop-ranking-server hide ID [--database ...]
  hakodrop-ranking-server restore ID [--database ...]
  hakodrop-ranking-server backup FILE [--database PATH]
  hakodrop-ranking-server copy --from DATABASE --to DATABASE [--replace]
  hakodrop-ranking-server --help | --version

Serves the Hakodrop ranking under /hakodrop_ranking/ (get_top30ranking.php, post_ranking.php,
list_ranking.php), /healthz and /metrics. Every option takes its value as the next argument
or joined by "=" (--rate-limit=10).

  --listen ADDRESS:PORT  IP address and port to serve on (default 127.0.0.1:80; [::1]:8080 for
                         IPv6, 0.0.0.0:80 for every interface)
  --database PATH        SQLite file (default $XDG_DATA_HOME/hakodrop/ranking.sqlite3, or
                         ~/.local/share/hakodrop/ranking.sqlite3)
  --database postgresql://USER@HOST/DB
                         PostgreSQL instead; keep the password in ~/.pgpass or PGPASSWORD
  --rate-limit N         registrations a minute from one client address, with bursts of N
                         (default 30; 0 lifts the limit)
  --threads N            threads serving requests (default one per processor the process may
                         use: those of its CPU affinity, fewer under a cgroup CPU quota, which
                         counts rounded up)
  --max-connections N    open connections in all (default 10000, and at most three quarters
                         of the open-file limit); one more is answered 503 and closed
  --max-connections-per-client N
                         open connections from one client address, an IPv6 client counted by
                         its /64 (default 256)
  --trusted-proxy ADDRESS[/PREFIX]
                         a reverse proxy (repeatable): for its requests the client is the one
                         its X-Forwarded-For or Forwarded header names, for the rate limit and
                         the log; the connection caps stay on the proxy's own address
  --metrics-from ADDRESS[/PREFIX]
                         who may read /metrics (repeatable; default 127.0.0.0/8 and ::1)
  --access-log           one line a request on standard error (registrations without their
                         query, which holds names and comments)
  --idle-exit SECONDS    end after this long with no connection (default 0: never); for
                         socket activation, where systemd starts it again on the next one
  --log-file PATH        write the log (and the access log) to the file PATH instead of
                         standard error; SIGUSR1 or SIGHUP opens it again after a rotation
  --help                 this text
  --version              the program's name and version

Under systemd: with Type=notify it reports READY=1 once it listens and its database is open,
and STOPPING=1 when a stop begins; started by a .socket unit (LISTEN_FDS), it serves the
listening sockets handed over instead of --listen. Log lines carry their severity for the
journal. SIGINT, SIGTERM and SIGQUIT stop it gracefully; SIGHUP and SIGUSR1 reopen the log
file and never stop it.

Operator commands (they work on the database while the server runs; a running server notices
within a second):
  list                   the newest entries first, hidden ones included, with their ids
  hide ID                takes an entry out of the ranking (nothing is deleted)
  restore ID             puts a hidden entry back
  backup FILE            a consistent copy of the SQLite database into the new file FILE, safe
                         while the server runs (a PostgreSQL database: use pg_dump)
  copy --from DATABASE --to DATABASE
                         every entry, hidden ones and dates included, from one database to
                         another (SQLite or PostgreSQL either way) in one transaction; the
                         target must hold no entries, unless --replace empties it first
)";

namespace {

// The whole text has to be the number: from_chars skips no leading space, takes no "+" and stops
// at the first character that does not fit, so the end check is what refuses "80x". Both bounds
// are inclusive, and a number too large for int64_t is refused through the error code. option
// serves only to name the culprit in the message.
int64_t Number(const std::string &option, const std::string &text, int64_t low, int64_t high)
{
    int64_t value = 0;
    // On text such as "abc" value stays 0, which is within range for several options; without the
    // error check "--rate-limit abc" would quietly lift the limit.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low
        || value > high)
        throw UsageError(option + " needs a whole number from " + std::to_string(low) + " to "
                         + std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

// Splits at the last colon, so "[::1]:8080" gives "[::1]" and "8080". Apart from brackets and
// localhost the address is passed on as written; whether it is a valid IP address is not decided
// here.
void ParseListen(CommandLine &c, const std::string &text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw UsageError("--listen needs ADDRESS:PORT, such as 127.0.0.1:80, not \"" + text + "\"");
    std::string address = text.substr(0, colon);
    // The brackets only keep the address apart from the port and are taken off. Without them a
    // colon left in the address means bare IPv6: "::1:80" could be read with or without a port, so
    // it is refused rather than guessed at.
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    else if (address.find(':') != std::string::npos)
        throw UsageError("--listen: write an IPv6 address in brackets, such as [::1]:80");
    // The one host name understood here, and it stands for IPv4 loopback only; ::1 has to be asked
    // for by address.
    if (address == "localhost")
        address = "127.0.0.1";
    c.server.address = address;
    c.server.port =
        static_cast<uint16_t>(Number("--listen's port", text.substr(colon + 1), 0, 65535));
}

} // namespace

const char *const kVersion = HAKODROP_VERSION;

// Expects the arguments without the program's name, since a command word counts only at index 0.
// When an option that holds a single value is repeated, the last one wins; address ranges add up
// instead.
CommandLine ParseCommandLine(const std::vector<std::string> &arguments)
{
    CommandLine c;
    // These record that an option was given, which its value cannot show: "hide 5 --limit 50" is
    // refused although 50 is the default and c looks the same without it.
    bool sawServeOption = false, sawListOption = false, sawCopyOption = false;
    bool sawMetricsFrom = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        // --option=VALUE is --option VALUE in one argument.
        std::string a = arguments[i];
        std::optional<std::string> joined;
        if (const std::size_t equals = a.find('='); a.starts_with("--") && equals != a.npos) {
            joined = a.substr(equals + 1);
            a.resize(equals);
        }
        // Gives the joined value if there is one, otherwise moves i on to the next argument so
        // that the loop does not meet it again. A branch may call this only once: a second call
        // would swallow the argument after the value.
        auto value = [&]() -> std::string {
            if (joined)
                return *std::exchange(joined, std::nullopt);
            if (i + 1 >= arguments.size())
                throw UsageError(a + " needs a value (see --help)");
            return arguments[++i];
        };
        // Without this check "--access-log=no" would turn the log on, as the branches of these
        // options never look at joined.
        if (joined
            && (a == "--help" || a == "--version" || a == "--access-log" || a == "--replace"))
            throw UsageError(a + " takes no value");
        // Returns at once, so later arguments go unread: "--help nonsense" shows the help, while
        // "nonsense --help" fails on its first word.
        if (a == "--help" || a == "-h") {
            c.command = CommandLine::Command::Help;
            return c;
        } else if (a == "--version") {
            c.command = CommandLine::Command::Version;
            return c;
        } else if (a == "--listen") {
            ParseListen(c, value());
            sawServeOption = true;
        } else if (a == "--database") {
            // Sets none of the group flags, because serving and most operator commands accept it;
            // copy alone turns it down, after the loop. An empty value is refused since empty
            // stands for the default file.
            c.database = value();
            if (c.database.empty())
                throw UsageError("--database needs a file path or a postgresql:// address");
        } else if (a == "--rate-limit") {
            c.server.router.registrationsPerMinute =
                static_cast<unsigned>(Number(a, value(), 0, 1000000));
            sawServeOption = true;
        } else if (a == "--threads") {
            c.server.threads = static_cast<unsigned>(Number(a, value(), 1, 256));
            sawServeOption = true;
        } else if (a == "--max-connections") {
            c.server.maxConnections = static_cast<std::size_t>(Number(a, value(), 1, 10000000));
            sawServeOption = true;
        } else if (a == "--max-connections-per-client") {
            c.server.maxConnectionsPerClient =
                static_cast<std::size_t>(Number(a, value(), 1, 10000000));
            sawServeOption = true;
        } else if (a == "--idle-exit") {
            // The upper bound is a year, 365 * 86400 = 31536000 seconds.
            c.server.idleExit = std::chrono::seconds(Number(a, value(), 0, 365 * 86400));
            sawServeOption = true;
        } else if (a == "--trusted-proxy" || a == "--metrics-from") {
            // Kept in a variable because both the parser and the error message need the text, and
            // value() must not run twice.
            const std::string text = value();
            const auto range = AddressRange::Parse(text);
            if (!range)
                throw UsageError(a + " needs an IP address, optionally with a /PREFIX, not \""
                                 + text + "\"");
            RouterOptions &router = c.server.router;
            if (a == "--trusted-proxy") {
                router.trustedProxies.Add(*range);
            } else {
                // The first range given replaces the default rather than widening it.
                if (!sawMetricsFrom)
                    router.metricsFrom = AddressRanges();
                router.metricsFrom.Add(*range);
                sawMetricsFrom = true;
            }
            sawServeOption = true;
        } else if (a == "--log-file") {
            c.logFile = value();
            // An empty logFile means standard error in CommandLine, so an empty path would look as
            // if the option had not been given.
            if (c.logFile.empty())
                throw UsageError("--log-file needs the path of a file");
            sawServeOption = true;
        } else if (a == "--access-log") {
            c.server.accessLog = true;
            sawServeOption = true;
        } else if (a == "--limit") {
            c.limit = Number(a, value(), 1, 1000000);
            sawListOption = true;
        } else if (a == "--offset") {
            c.offset = Number(a, value(), 0, 1000000000);
            sawListOption = true;
        } else if (a == "--from" || a == "--to") {
            std::string &database = a == "--from" ? c.copyFrom : c.copyTo;
            database = value();
            if (database.empty())
                throw UsageError(a + " needs a file path or a postgresql:// address");
            sawCopyOption = true;
        } else if (a == "--replace") {
            c.replace = true;
            sawCopyOption = true;
        } else if (c.command == CommandLine::Command::Serve && i == 0 && a == "backup") {
            c.command = CommandLine::Command::Backup;
            // The path must follow the word directly. One that starts with "--" is taken for an
            // option, so "backup --database x" fails instead of writing a file called
            // "--database"; "./--name" still works for such a file.
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()
                || arguments[i + 1].rfind("--", 0) == 0)
                throw UsageError("backup needs the path of the file to write");
            c.backupFile = arguments[++i];
        } else if (c.command == CommandLine::Command::Serve && i == 0 && a == "copy") {
            c.command = CommandLine::Command::Copy;
        } else if (c.command == CommandLine::Command::Serve && i == 0
                   && (a == "list" || a == "hide" || a == "restore")) {
            if (a == "list") {
                c.command = CommandLine::Command::List;
            } else {
                c.command =
                    a == "hide" ? CommandLine::Command::Hide : CommandLine::Command::Restore;
                if (i + 1 >= arguments.size())
                    throw UsageError(a + " needs the id of an entry (see \"list\")");
                // Ids start at 1 here, so the 0 that c.id holds by default cannot be asked for.
                c.id = Number(a + "'s id", arguments[++i], 1, INT64_MAX);
            }
        } else {
            // A command word that is not the first argument ends here too: "--database x list"
            // reports "list" as unknown.
            throw UsageError("unknown argument \"" + a + "\" (see --help)");
        }
    }
    // Refused rather than ignored, so that nobody believes a serving option had an effect on an
    // operator command.
    if (c.command != CommandLine::Command::Serve && sawServeOption)
        throw UsageError(
            "--listen, --rate-limit, --threads, --max-connections*, --trusted-proxy, "
            "--metrics-from, --access-log, --idle-exit and --log-file belong to serving, not to "
            "an operator command");
    if (c.command != CommandLine::Command::List && sawListOption)
        throw UsageError("--limit and --offset belong to \"list\"");
    if (c.command != CommandLine::Command::Copy && sawCopyOption)
        throw UsageError("--from, --to and --replace belong to \"copy\"");
    // The command's words may come in any order after "copy", so only now is it known whether both
    // databases were named.
    if (c.command == CommandLine::Command::Copy) {
        if (c.copyFrom.empty() || c.copyTo.empty())
            throw UsageError("copy needs --from DATABASE and --to DATABASE");
        if (!c.database.empty())
            throw UsageError("copy names its databases with --from and --to, not --database");
    }
    return c;
}
