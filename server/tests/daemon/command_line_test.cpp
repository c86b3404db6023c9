// The executable itself: its command line, its one-line failures, the operator commands and a
// restart after it was killed outright.
#include "net/http_client.h"
#include "net/ranking_protocol.h"

#include "base/asio.h"
#include "daemon/command_line.h"
#include "storage/storage_factory.h"
#include "support/server_fixture.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <mutex>
#include <regex>
#include <set>
#include <sqlite3.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// One command line that must be refused, with the exit status and the text expected of it. In the
// table below, status 2 stands for arguments that are wrong in themselves, and 1 for well-formed
// ones that cannot be carried out.
struct Failure
{
    std::vector<std::string> arguments;
    int status;
    std::string message; // a part of the one line
};

// Each case runs the real executable in a process of its own and checks its exit status and
// standard error.
TEST(ServerCommandLine, UnusableSettingsEndItWithOneClearLine)
{
    TempDir dir;
    boost::asio::io_context ioc;
    // Port 0 lets the kernel choose a free port. The acceptor listens for as long as the test
    // runs, so the "Address already in use" case is sure to find that port taken.
    boost::asio::ip::tcp::acceptor busy(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(0)});
    const std::string busyPort = std::to_string(busy.local_endpoint().port());
    const std::string db = (dir.Path() / "r.sqlite3").string();
    OpenStorage(db); // for the backup's refusals
    const std::string taken = (dir.Path() / "taken").string();
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // any process looks at it.
    std::ofstream(taken) << "a file of somebody else's";

    const std::vector<Failure> cases = {
        {{"--listen", "nonsense"}, 2, "--listen needs ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:99999"}, 2, "port needs a whole number from 0 to 65535"},
        {{"--listen", "example.org:80", "--database", db}, 1, "is not an IP address"},
        {{"--frobnicate"}, 2, "unknown argument \"--frobnicate\""},
        {{"--rate-limit", "-3"}, 2, "--rate-limit needs a whole number"},
        {{"--max-connections", "0"}, 2, "--max-connections needs a whole number from 1"},
        {{"list", "--max-connections-per-client", "5"}, 2, "belong to serving"},
        {{"--database"}, 2, "--database needs a value"},
        {{"hide"}, 2, "hide needs the id of an entry"},
        {{"backup"}, 2, "backup needs the path of the file to write"},
        {{"backup", taken, "--database", db}, 1, "exists already: a backup never overwrites"},
        {{"backup", db, "--database", "postgresql://nobody@127.0.0.1:1/none"}, 1, "pg_dump"},
        {{"copy", "--from", db}, 2, "copy needs --from DATABASE and --to DATABASE"},
        {{"list", "--replace"}, 2, "belong to \"copy\""},
        {{"copy", "--from", db + ".missing", "--to", db}, 1, "there is no database"},
        {{"--listen", "127.0.0.1:" + busyPort, "--database", db},
         1,
         "cannot listen on 127.0.0.1:" + busyPort + ": Address already in use"},
        {{"--listen", "127.0.0.1:0", "--database", (dir.Path() / "no/such/dir/r.db").string()},
         1,
         "its folder does not exist"},
        {{"--listen", "127.0.0.1:0", "--database", "postgresql://nobody@127.0.0.1:1/none"},
         1,
         "cannot connect to PostgreSQL"},
    };
    for (const Failure &c : cases) {
        Process p(dir, c.arguments);
        EXPECT_EQ(p.Wait(), c.status) << c.message;
        const std::string err = p.Err();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // rfind from position 0 is a test for the beginning: the line must start with the
        // program's name.
        EXPECT_EQ(err.rfind("hakodrop-ranking-server: ", 0), 0u) << err;
        // Exactly one line end: the message is finished, and no second line follows it.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Help is a success: it ends with status 0 and goes to standard output, not to standard error.
TEST(ServerCommandLine, HelpListsTheOptions)
{
    TempDir dir;
    Process p(dir, {"--help"});
    EXPECT_EQ(p.Wait(), 0);
    for (const char *option : {"--listen", "--database", "--rate-limit", "--max-connections",
                               "--max-connections-per-client", "--idle-exit", "--version", "list",
                               "hide", "restore", "backup", "copy", "--replace"})
        EXPECT_NE(p.Out().find(option), std::string::npos) << option;
}

// Every option and command that --help names, the man page describes too.
TEST(ServerCommandLine, TheManPageNamesEverythingHelpDoes)
{
    TempDir dir;
    Process help(dir, {"--help"});
    ASSERT_EQ(help.Wait(), 0);
    const std::string usage = help.Out();
    // Options and commands go into one set, so a name that the help repeats is looked up once in
    // the man page.
    std::set<std::string> names;
    // An option is two hyphens and lower-case letters or hyphens; a command is the lower-case word
    // straight after the program's name, which is why the help must show commands in that form to
    // be covered here.
    const std::regex option(R"(--[a-z][a-z-]*)"), command(R"(hakodrop-ranking-server ([a-z]+))");
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
        names.insert(it->str());
    // Group 1 is the command without the program's name before it.
    for (std::sregex_iterator it(usage.begin(), usage.end(), command), end; it != end; ++it)
        names.insert((*it)[1]);
    // Guards the patterns themselves: if the help's layout changed so that they matched nothing,
    // the loop over names would have nothing to check and the test would pass.
    for (const char *known : {"--idle-exit", "--access-log", "copy", "backup"})
        ASSERT_TRUE(names.count(known)) << known << " is not found in --help: " << usage;

    // MAN_PAGE is a macro that the build must define as the path of the page's source.
    std::ifstream in(MAN_PAGE);
    ASSERT_TRUE(in) << MAN_PAGE;
    std::stringstream roff;
    roff << in.rdbuf();
    // What a reader sees: roff escapes every hyphen and changes fonts inside words.
    const std::string page = std::regex_replace(
        std::regex_replace(roff.str(), std::regex(R"(\\f[BIRP])"), ""), std::regex(R"(\\-)"), "-");
    // The name must stand alone, with neither a letter nor a hyphen beside it. Otherwise
    // "--max-connections" would count as described where only "--max-connections-per-client" is.
    // Names hold just letters and hyphens, so they need no escaping in the pattern.
    for (const std::string &name : names)
        EXPECT_TRUE(std::regex_search(page, std::regex("(^|[^a-z-])" + name + "([^a-z-]|$)")))
            << name << " is in --help but not in " << MAN_PAGE;
}

TEST(ServerCommandLine, VersionNamesTheProgramAndTheProjectVersion)
{
    TempDir dir;
    Process p(dir, {"--version"});
    EXPECT_EQ(p.Wait(), 0);
    // The whole output is compared, so an extra line or a missing line end fails as well.
    EXPECT_EQ(p.Out(), std::string("hakodrop-ranking-server ") + PROJECT_VERSION_TEXT + "\n");
    EXPECT_EQ(p.Err(), "");
}

// Only the parser runs here, in the test's own process; nothing is bound, so port 80 needs no
// privilege.
TEST(ServerCommandLine, ListenAddressesParse)
{
    struct Case
    {
        std::vector<std::string> arguments;
        std::string address;
        uint16_t port;
    };
    const Case cases[] = {
        {{}, "127.0.0.1", 80},
        {{"--listen", "127.0.0.1:8080"}, "127.0.0.1", 8080},
        {{"--listen", "[::1]:8080"}, "::1", 8080},
        {{"--listen", "[::]:80"}, "::", 80},
        {{"--listen", "localhost:0"}, "127.0.0.1", 0},
        {{"--listen=[::1]:8080"}, "::1", 8080},
    };
    for (const Case &c : cases) {
        const CommandLine parsed = ParseCommandLine(c.arguments);
        EXPECT_EQ(parsed.server.address, c.address) << testing::PrintToString(c.arguments);
        EXPECT_EQ(parsed.server.port, c.port) << testing::PrintToString(c.arguments);
    }
}

// --option=VALUE wherever --option VALUE is taken, and nowhere a value is not.
TEST(ServerCommandLine, OptionsTakeTheirValueJoinedByAnEqualsSign)
{
    // The database address has an equals sign of its own. Only the first one separates option and
    // value, so "sslmode=require" must come through whole.
    const CommandLine serve =
        ParseCommandLine({"--database=postgresql://h@db/r?sslmode=require", "--rate-limit=5",
                          "--threads=3", "--max-connections=9", "--max-connections-per-client=4",
                          "--trusted-proxy=10.0.0.0/8", "--metrics-from=::1", "--idle-exit=600"});
    EXPECT_EQ(serve.database, "postgresql://h@db/r?sslmode=require");
    EXPECT_EQ(serve.server.router.registrationsPerMinute, 5u);
    EXPECT_EQ(serve.server.threads, 3u);
    EXPECT_EQ(serve.server.maxConnections, 9u);
    EXPECT_EQ(serve.server.maxConnectionsPerClient, 4u);
    EXPECT_TRUE(serve.server.router.trustedProxies.Contains("10.1.2.3"));
    EXPECT_TRUE(serve.server.router.metricsFrom.Contains("::1"));
    // Naming ::1 lets in that address alone; the IPv4 loopback address is not implied by it.
    EXPECT_FALSE(serve.server.router.metricsFrom.Contains("127.0.0.1"));
    EXPECT_EQ(serve.server.idleExit, std::chrono::seconds(600));
    const CommandLine list = ParseCommandLine({"list", "--limit=3", "--offset=6"});
    EXPECT_EQ(list.limit, 3);
    EXPECT_EQ(list.offset, 6);
    // Both ways of giving a value may be mixed on one command line.
    const CommandLine copy = ParseCommandLine({"copy", "--from=a.sqlite3", "--to", "b.sqlite3"});
    EXPECT_EQ(copy.copyFrom, "a.sqlite3");
    EXPECT_EQ(copy.copyTo, "b.sqlite3");
    EXPECT_EQ(ParseCommandLine({"--version"}).command, CommandLine::Command::Version);
    // Without --idle-exit the value is zero seconds.
    EXPECT_EQ(ParseCommandLine({}).server.idleExit, std::chrono::seconds(0));

    // Flags that take no value, values that are empty or negative, and a serving option given to
    // "list". An empty value counts as an error even though the equals sign is there.
    const std::vector<std::vector<std::string>> refused = {
        {"--access-log=yes"}, {"--help=all"},   {"copy", "--from=a", "--to=b", "--replace=1"},
        {"--idle-exit=-1"},   {"--idle-exit="}, {"list", "--idle-exit=5"},
        {"--database="},      {"--listen="},
    };
    for (const auto &arguments : refused)
        EXPECT_THROW(ParseCommandLine(arguments), UsageError) << testing::PrintToString(arguments);
}

// The operator commands run as separate processes on the database of a server that keeps running,
// so the test also covers the server noticing changes made by others.
TEST(ServerCommandLine, OperatorCommandsHideAndRestoreAnEntry)
{
    TempDir dir;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    Process server(dir, {"--listen", "127.0.0.1:0", "--database", db, "--rate-limit", "0"});
    const uint16_t port = server.ServingPort();
    ASSERT_EQ(HttpGet(port, RegistrationTarget(900, "spam", "", 0, "buy now", 100)), "OK.");
    // The name is 名前 in CP932, the encoding of the game's requests; the second byte of 前 is 0x4F,
    // the letter O. The listing further down shows the same name in UTF-8.
    ASSERT_EQ(HttpGet(port, RegistrationTarget(500, "\x96\xBC\x91O", "30", 1, "", 90)), "OK.");

    Process list(dir, {"list", "--database", db});
    ASSERT_EQ(list.Wait(), 0) << list.Err();
    const std::string listing = list.Out();
    // Ids follow the order of registration, so "spam" is #1, the id that hide and restore are
    // given below.
    EXPECT_NE(listing.find("#1  "), std::string::npos) << listing;
    EXPECT_NE(listing.find("name: spam"), std::string::npos) << listing;
    EXPECT_NE(listing.find("name: 名前"), std::string::npos) << listing;
    EXPECT_LT(listing.find("#2"), listing.find("#1")); // newest first

    Process hide(dir, {"hide", "1", "--database", db});
    EXPECT_EQ(hide.Wait(), 0) << hide.Err();
    // Polls because the server may take a moment to see another process's change: up to 250 tries
    // with 20 ms between them, about five seconds. The last row read is returned either way, so a
    // timeout shows in the failure what the server still answered.
    const auto waitForTop = [&](const std::string &expected) {
        std::string row;
        for (int i = 0; i < 250 && (row = HttpGet(port, RankingRowTarget(0))) != expected; ++i)
            std::this_thread::sleep_for(20ms);
        return row;
    };
    // With the 900 points hidden, the entry with 500 moves up to rank 1; hidden entries leave no
    // gap in the ranks.
    EXPECT_EQ(waitForTop("1\t\x96\xBC\x91O\t500"), "1\t\x96\xBC\x91O\t500");
    Process listAgain(dir, {"list", "--database", db});
    listAgain.Wait();
    // The operator's listing still has the entry, marked as hidden: hiding does not delete it.
    EXPECT_NE(listAgain.Out().find("#1  [hidden]"), std::string::npos) << listAgain.Out();

    Process restore(dir, {"restore", "1", "--database", db});
    EXPECT_EQ(restore.Wait(), 0) << restore.Err();
    // The entry returns to rank 1 with its points as they were.
    EXPECT_EQ(waitForTop("1\tspam\t900"), "1\tspam\t900");

    // The command itself is well formed, so an id that nobody has gives status 1, not the 2 of a
    // wrong command line.
    Process missing(dir, {"hide", "42", "--database", db});
    EXPECT_EQ(missing.Wait(), 1);
    EXPECT_NE(missing.Err().find("there is no entry #42"), std::string::npos);
}

// A stop in good order must fold SQLite's write-ahead log back into the main file.
TEST(ServerCommandLine, StoppedBySigtermItLeavesOneSelfContainedDatabaseFile)
{
    TempDir dir;
    const std::filesystem::path db = dir.Path() / "r.sqlite3";
    Process server(dir,
                   {"--listen", "127.0.0.1:0", "--database", db.string(), "--rate-limit", "0"});
    const uint16_t port = server.ServingPort();
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(HttpGet(port, RegistrationTarget(10 * i, "t", "", 0, "", 50)), "OK.");
    // The page takes a pooled reader with statements of its own, which must be closed as well.
    ASSERT_NE(HttpGet(port, "/hakodrop_ranking/list_ranking.php").find("登録 5 件"),
              std::string::npos);
    server.Kill(SIGTERM);
    ASSERT_EQ(server.Wait(), 0) << server.Err();
    // An ordinary stop writes nothing to standard error.
    EXPECT_EQ(server.Err(), "");
    // SQLite deletes the log when the last connection closes. A reader left open, or a statement
    // not finalized, would keep the file there.
    EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));

    // A backup that copies the main file alone has every entry that got "OK.".
    TempDir elsewhere;
    const std::filesystem::path copy = elsewhere.Path() / "copy.sqlite3";
    std::filesystem::copy_file(db, copy);
    // Opened in another folder, the copy has no log beside it to recover entries from, so the five
    // must all be in the main file.
    EXPECT_EQ(OpenStorage(copy.string())->Newest(0, 100).size(), 5u);
}

// A full disk (here: a file size limit, which works unprivileged) refuses registrations with
// 503, never "OK.", and once there is room again the server stores them again.
TEST(ServerCommandLine, AFullDiskRefusesRegistrationsUntilThereIsRoomAgain)
{
    TempDir dir;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    Process server(dir, {"--listen", "127.0.0.1:0", "--database", db, "--rate-limit", "0"});
    const uint16_t port = server.ServingPort();
    // Stored before the limit, so that there is an entry which the failures must leave intact.
    ASSERT_EQ(HttpGet(port, RegistrationTarget(100, "before", "", 0, "", 50)), "OK.");
    // No file may grow past 4 KB: the write-ahead log cannot take one more page.
    server.LimitFileSize(4096);
    // More than one try, to see that a failed write does not change how the next one is answered.
    for (int i = 0; i < 3; ++i) {
        try {
            // HttpGet throws on the 503 before the failure is recorded, so this line fails the
            // test only if an answer comes back; the message then shows that answer.
            ADD_FAILURE() << HttpGet(port, RegistrationTarget(900, "lost", "", 0, "", 50));
        } catch (const HttpError &e) {
            EXPECT_STREQ(e.what(), "HTTP/1.1 503 The ranking could not be stored, try again later");
        }
    }
    // The same process goes on without a restart, so it must recover by itself.
    server.LimitFileSize(RLIM_INFINITY);
    EXPECT_EQ(HttpGet(port, RegistrationTarget(200, "after", "", 0, "", 50)), "OK.");
    EXPECT_EQ(HttpGet(port, RankingRowTarget(0)), "1\tafter\t200");
    EXPECT_EQ(HttpGet(port, RankingRowTarget(1)), "2\tbefore\t100");
    // No third row: none of the three refused registrations turned up later.
    EXPECT_EQ(HttpGet(port, RankingRowTarget(2)), "");
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    // The log says why, and which file.
    EXPECT_NE(server.Err().find("a registration was not stored: SQLite (" + db + ")"),
              std::string::npos)
        << server.Err();
    // Read again from the file after the server has ended: "before" and "after", and nothing of
    // the refused ones.
    EXPECT_EQ(OpenStorage(db)->Newest(0, 10).size(), 2u);
}

// The server must give up while starting, with the file's path in its message, instead of serving
// a ranking it cannot write to.
TEST(ServerCommandLine, AReadOnlyDatabaseIsNamed)
{
    TempDir dir;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    OpenStorage(db); // created, then made read-only
    std::filesystem::permissions(db, std::filesystem::perms::owner_read);
    // Root may write to a file whatever its mode says, so without this setting the test would fail
    // when run as root.
    Process server(dir, {"--listen", "127.0.0.1:0", "--database", db},
                   Process::Permissions::BindingEvenRoot);
    // No signal is sent: the process has to end on its own.
    EXPECT_EQ(server.Wait(), 1);
    EXPECT_NE(server.Err().find(db), std::string::npos) << server.Err();
    EXPECT_NE(server.Err().find("readonly"), std::string::npos) << server.Err();
}

// Whether the server has read everything that the connections from these client ports sent it:
// the client's side has it acknowledged (tx_queue 0) and the server's side has nothing left
// unread (rx_queue 0), as the kernel's table of IPv4 TCP sockets shows them.
bool ServerReadAll(uint16_t serverPort, const std::set<uint16_t> &clientPorts)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // the heading
    // Both sets hold client ports, the one thing that identifies a connection from either end.
    std::set<uint16_t> sent, read;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        // Only the first five columns matter; the fifth holds both queue lengths.
        fields >> slot >> local >> remote >> state >> queues;
        if (state != "01") // established
            continue;
        // Addresses read like "0100007F:1F90", with the port in hexadecimal after the colon: 1F90
        // is 8080.
        const auto port = [](const std::string &address) {
            return static_cast<uint16_t>(
                std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
        };
        // The column is tx:rx in hexadecimal, so "00000000:0000001A" means nothing waiting to be
        // acknowledged and 26 bytes unread.
        const unsigned long tx = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16);
        const unsigned long rx = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
        // Over loopback each connection has two rows. This one is the client's end, where the
        // server's port is the remote one; the next test takes the server's end.
        if (port(remote) == serverPort && clientPorts.count(port(local)) && tx == 0)
            sent.insert(port(local));
        if (port(local) == serverPort && clientPorts.count(port(remote)) && rx == 0)
            read.insert(port(remote));
    }
    // Each port must have been seen from both ends. A connection missing from the table makes this
    // false, so an early look cannot pass by accident.
    return sent == clientPorts && read == clientPorts;
}

// A stop while registrations wait for the database (another process holds SQLite's write lock):
// every registration that gets stored is answered before its connection closes, whichever of
// the usual stop signals ends the server.
TEST(ServerCommandLine, AStopBySignalAnswersEveryRegistrationInFlight)
{
    namespace net = boost::asio;
    // Each signal gets its own folder, database and server.
    for (const int signal : {SIGTERM, SIGINT, SIGQUIT}) {
        TempDir dir;
        const std::string db = (dir.Path() / "r.sqlite3").string();
        const std::string notifyPath = (dir.Path() / "notify").string();
        net::io_context ioc;
        // Bound before the server starts, because the server reports its state to this path.
        net::local::datagram_protocol::socket notify(ioc, {notifyPath});
        const timeval limit {30, 0}; // a failure's bound, not a wait
        setsockopt(notify.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        Process::Setup setup;
        setup.environment = {"NOTIFY_SOCKET=" + notifyPath};
        Process server(dir, {"--listen", "127.0.0.1:0", "--database", db, "--rate-limit", "0"},
                       setup);
        const uint16_t port = server.ServingPort();
        char message[512];
        // The first message has to be taken off the socket here, or the receive after the signal
        // would get it in place of STOPPING=1.
        ASSERT_NE(notify.receive(net::buffer(message)), 0u); // READY=1
        sqlite3 *other = nullptr;
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        // IMMEDIATE takes the write lock at once, without writing anything. From here on the
        // server's registrations have to wait, until the COMMIT below.
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

        constexpr int kCount = 6;
        std::vector<net::ip::tcp::socket> clients;
        std::set<uint16_t> clientPorts;
        for (int i = 0; i < kCount; ++i) {
            // The reference is used within this round only: the next emplace_back may move the
            // sockets to new memory.
            auto &client = clients.emplace_back(ioc);
            client.connect({net::ip::make_address("127.0.0.1"), port});
            const timeval timeout {20, 0};
            setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
            // "Connection: close" makes the server end the connection after its answer, which is
            // what lets the read below run to the end of the stream.
            net::write(client,
                       net::buffer("GET " + RegistrationTarget(10 * i, "s", "", 0, "", 50)
                                   + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n"));
            clientPorts.insert(client.local_endpoint().port());
        }
        // All of them read by the server and queued behind the lock.
        for (int i = 0; i < 6000 && !ServerReadAll(port, clientPorts); ++i)
            std::this_thread::sleep_for(10ms);
        // The loop also ends after 6000 tries, about a minute, so the condition is tested once
        // more before the stop.
        ASSERT_TRUE(ServerReadAll(port, clientPorts));
        server.Kill(signal);
        // Waits for the server to say that it is stopping before the lock is released. Otherwise
        // the registrations could finish ahead of the stop, and the test would show nothing about
        // those in flight.
        const std::size_t stopping = notify.receive(net::buffer(message));
        ASSERT_EQ(std::string(message, stopping).rfind("STOPPING=1", 0), 0u);
        // Only now can the waiting registrations be stored, with the stop already under way.
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(other);
        for (int i = 0; i < kCount; ++i) {
            std::string answer;
            boost::system::error_code ec;
            // The read ends with an error code at the end of the stream, as expected; what counts
            // is the text collected until then.
            net::read(clients[i], net::dynamic_buffer(answer), ec);
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 ") && answer.ends_with("\r\n\r\nOK."))
                << strsignal(signal) << ", registration " << i << ": " << answer;
        }
        EXPECT_EQ(server.Wait(), 0) << strsignal(signal) << ": " << server.Err();
        // Answered and stored must agree: all six are in the database.
        EXPECT_EQ(OpenStorage(db)->Newest(0, 100).size(), static_cast<std::size_t>(kCount))
            << strsignal(signal);
    }
}

// Runs its tests against the storage backend given as the parameter; it keeps no state of its own.
class KilledServer : public testing::TestWithParam<Backend>
{
};

TEST_P(KilledServer, KeepsEverythingThatGotOK)
{
    TempDir dir;
    TestDatabase db(GetParam());
    uint16_t port = 0;
    {
        // The inner block ends this process object before the second server is started on the same
        // database.
        Process server(
            dir, {"--listen", "127.0.0.1:0", "--database", db.Address(), "--rate-limit", "0"});
        port = server.ServingPort();
        std::vector<std::thread> threads;
        std::atomic<int> ok {0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&, t] {
                // Points are 10 * (t * 10 + i), so the 80 registrations have 80 different scores,
                // from 0 up to 790 for t = 7 and i = 9. Each rank is thereby certain, whatever
                // order the threads ran in.
                for (int i = 0; i < 10; ++i)
                    if (HttpGet(port, RegistrationTarget(10 * (t * 10 + i), "k", "", 0, "", 50))
                        == "OK.")
                        ++ok;
            });
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(ok.load(), 80);
        server.Kill(SIGKILL); // no chance to flush anything more
        // Wait gives the negative signal number for a process that a signal ended.
        EXPECT_EQ(server.Wait(), -SIGKILL);
    }
    Process again(dir, {"--listen", "127.0.0.1:0", "--database", db.Address()});
    port = again.ServingPort();
    EXPECT_EQ(HttpGet(port, RankingRowTarget(0)), "1\tk\t790");
    // Rank 80 holding the lowest score and the row after it being empty show that nothing was lost
    // and nothing doubled.
    EXPECT_EQ(HttpGet(port, RankingRowTarget(79)), "80\tk\t0");
    EXPECT_EQ(HttpGet(port, RankingRowTarget(80)), "");
    again.Kill(SIGTERM);
    EXPECT_EQ(again.Wait(), 0);
}

// Killed outright in the middle of a registration load, again and again: every registration
// that got "OK." is there after the restarts, and none is there twice.
TEST_P(KilledServer, MidLoadRoundAfterRoundKeepsEveryOKOnce)
{
    TempDir dir;
    TestDatabase db(GetParam());
    constexpr int kRounds = 5, kThreads = 4;
    // Names that got "OK." in any round. The client threads share the set, so they insert under
    // confirmedMutex; it is read without the lock only after they have been joined.
    std::set<std::string> confirmed;
    std::mutex confirmedMutex;
    for (int round = 0; round < kRounds; ++round) {
        Process server(
            dir, {"--listen", "127.0.0.1:0", "--database", db.Address(), "--rate-limit", "0"});
        const uint16_t port = server.ServingPort();
        std::atomic<int> ok {0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // There is no last registration: each thread goes on until the kill makes its
                // request throw.
                for (int i = 0;; ++i) {
                    // Round, thread and counter make a name such as "2-1-17", which is sent only
                    // once. Finding it twice in the database therefore means that the server
                    // stored it twice.
                    const std::string name =
                        std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
                    try {
                        if (HttpGet(port, RegistrationTarget(10, name, "", 0, "", 50)) == "OK.") {
                            ++ok;
                            std::lock_guard lock(confirmedMutex);
                            confirmed.insert(name);
                        }
                    } catch (const std::exception &) {
                        return; // the server is gone
                    }
                }
            });
        // ok starts from zero in each round, so each kill comes after at least 20 confirmed
        // registrations, while the threads are still sending.
        while (ok < 20) // well into the load
            std::this_thread::sleep_for(5ms);
        server.Kill(SIGKILL);
        EXPECT_EQ(server.Wait(), -SIGKILL);
        // Joined before the round ends, because the threads use ok and port, which are gone after
        // it.
        for (auto &t : threads)
            t.join();
    }
    // A multiset, so that a name stored twice is kept twice and can be counted.
    std::multiset<std::string> stored;
    for (const StoredEntry &e : OpenStorage(db.Address())->Newest(0, 1000000))
        stored.insert(e.registration.name);
    // The check goes one way only. A registration may have been stored just before the kill
    // without its answer getting out, so names that are stored but not confirmed are allowed.
    for (const std::string &name : confirmed)
        EXPECT_EQ(stored.count(name), 1u) << name;
    // Comparing distinct names with all of them also covers the unconfirmed ones, which the loop
    // above does not see.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size())
        << "an entry stored twice";
    // Five rounds of at least 20 make 100; fewer would mean that the load was never really
    // running.
    EXPECT_GE(confirmed.size(), static_cast<std::size_t>(kRounds * 20));
    RecordProperty("confirmed", static_cast<int>(confirmed.size()));
    RecordProperty("stored", static_cast<int>(stored.size()));
}

// One suite for each backend, so that either can be picked by its prefix in a test filter.
INSTANTIATE_TEST_SUITE_P(SQLite, KilledServer, testing::Values(Backend::SQLite));
INSTANTIATE_TEST_SUITE_P(PostgreSQL, KilledServer, testing::Values(Backend::PostgreSQL));

} // namespace
