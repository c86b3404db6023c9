// The server as systemd runs it: readiness and stopping through a notify socket of the test's
// own, sockets handed over (socket activation), the idle exit, and standard error as the journal
// or as a pipe that nobody reads.
#include "net/ranking_protocol.h"

#include "base/asio.h"
#include "base/log.h"
#include "support/server_fixture.h"

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// What starting and stopping may take on a loaded machine: a bound on a failure, never a wait.
constexpr auto kStartLimit = 30s;

// A descriptor closed with its owner.
class Fd
{
public:
    explicit Fd(int fd = -1)
        : m_fd(fd)
    {
    }
    ~Fd()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int Get() const { return m_fd; }
    void Reset()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

// The socket a service manager listens on for sd_notify messages.
class NotifySocket
{
public:
    explicit NotifySocket(const TempDir &dir)
        : m_path((dir.Path() / "notify").string())
        , m_fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(bind(m_fd.Get(), reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    }
    std::string Variable() const { return "NOTIFY_SOCKET=" + m_path; }
    // The next message, or nullopt when none came within limit.
    std::optional<std::string> Next(std::chrono::milliseconds limit)
    {
        pollfd p {m_fd.Get(), POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(m_fd.Get(), buffer, sizeof buffer, 0);
        return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
    }

private:
    std::string m_path;
    Fd m_fd;
};

// A listening socket on a free loopback port, as a .socket unit holds it.
struct HandedSocket
{
    net::io_context ioc;
    tcp::acceptor acceptor {ioc, {net::ip::make_address("127.0.0.1"), 0}};
    uint16_t Port() const { return acceptor.local_endpoint().port(); }
    int Fd() { return acceptor.native_handle(); }
};

// The port in "serving http://127.0.0.1:PORT/..." of a READY=1 message's status.
uint16_t StatusPort(const std::string &message)
{
    std::smatch m;
    if (!std::regex_search(message, m, std::regex(R"(STATUS=serving http://127\.0\.0\.1:(\d+)/)")))
        return 0;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

// One keep-alive connection that asks for rows, each answer awaited at most 10 s.
class RowClient
{
public:
    explicit RowClient(uint16_t port)
        : m_socket(m_ioc)
    {
        m_socket.connect({net::ip::make_address("127.0.0.1"), port});
        const timeval timeout {10, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    unsigned Row(unsigned n)
    {
        http::request<http::empty_body> request(http::verb::get, RankingRowTarget(n), 11);
        request.set(http::field::host, "127.0.0.1");
        http::write(m_socket, request);
        http::response<http::string_body> response;
        http::read(m_socket, m_buffer, response);
        return response.result_int();
    }
    void Close() { m_socket.close(); }

private:
    net::io_context m_ioc;
    tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

// Whatever a non-blocking pipe or socket holds now.
std::string Drain(int fd)
{
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        all.append(buffer, static_cast<std::size_t>(n));
    return all;
}

// The read end of a pipe (or one end of a socket pair) made non-blocking for Drain; the other
// end, the child's, stays as it was.
void ReadWithoutWaiting(int fd)
{
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

TEST(ServiceManager, ReadyOnceItServesAndStoppingWhenTheStopBegins)
{
    TempDir dir;
    NotifySocket notify(dir);
    Process::Setup setup;
    setup.environment = {notify.Variable()};
    Process server(
        dir, {"--listen", "127.0.0.1:0", "--database", (dir.Path() / "r.sqlite3").string()}, setup);
    const auto ready = notify.Next(kStartLimit);
    ASSERT_TRUE(ready) << server.Err();
    EXPECT_EQ(ready->rfind("READY=1\n", 0), 0u) << *ready;
    const uint16_t port = StatusPort(*ready);
    ASSERT_NE(port, 0) << *ready;
    // Ready means serving: the very first request is answered.
    EXPECT_EQ(HttpGet(port, RankingRowTarget(0)), "");

    server.Kill(SIGTERM);
    const auto stopping = notify.Next(kStartLimit);
    ASSERT_TRUE(stopping);
    EXPECT_EQ(stopping->rfind("STOPPING=1\n", 0), 0u) << *stopping;
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_FALSE(notify.Next(0ms));
}

TEST(ServiceManager, AServerThatCannotServeEndsWithoutEverBeingReady)
{
    TempDir dir;
    HandedSocket busy;
    net::io_context ioc;
    net::ip::udp::socket datagrams(ioc, {net::ip::make_address("127.0.0.1"), 0});
    const std::string db = (dir.Path() / "r.sqlite3").string();
    struct Case
    {
        std::vector<std::string> arguments;
        int listenSocket;
        const char *message;
    };
    const Case cases[] = {
        {{"--listen", "127.0.0.1:" + std::to_string(busy.Port()), "--database", db},
         -1,
         "Address already in use"},
        {{"--listen", "127.0.0.1:0", "--database", (dir.Path() / "none/r.sqlite3").string()},
         -1,
         "its folder does not exist"},
        {{"--database", db}, datagrams.native_handle(), "not a listening stream socket"},
    };
    for (const Case &c : cases) {
        NotifySocket notify(dir);
        Process::Setup setup;
        setup.environment = {notify.Variable()};
        setup.listenSocket = c.listenSocket;
        Process server(dir, c.arguments, setup);
        EXPECT_EQ(server.Wait(), 1) << c.message;
        EXPECT_NE(server.Err().find(c.message), std::string::npos) << server.Err();
        // Whatever it sent is queued by now.
        EXPECT_FALSE(notify.Next(0ms)) << c.message;
        std::filesystem::remove(dir.Path() / "notify");
    }
}

std::string FileText(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the file at path holds text within limit.
bool Holds(const std::filesystem::path &path, const std::string &text,
           std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (FileText(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A log rotation as logrotate's scripts do it: the file moved away, then SIGUSR1 (nginx's
// reopen) or SIGHUP. The server writes to a new file at the path from then on, and goes on
// serving.
TEST(ServiceManager, SigusrOneAndSighupReopenTheLogFileAndNeverStopTheServer)
{
    TempDir dir;
    const auto log = dir.Path() / "server.log";
    Process server(dir,
                   {"--listen", "127.0.0.1:0", "--database", (dir.Path() / "r.sqlite3").string(),
                    "--access-log", "--log-file", log.string()});
    const uint16_t port = server.ServingPort();
    ASSERT_NE(port, 0);
    const auto requested = [&](int row) {
        EXPECT_EQ(HttpGet(port, RankingRowTarget(row)), "");
        return "GET /hakodrop_ranking/get_top30ranking.php?num=" + std::to_string(row) + " 200";
    };
    EXPECT_TRUE(Holds(log, requested(1), kStartLimit)) << FileText(log);
    int row = 1;
    for (const int signal : {SIGUSR1, SIGHUP}) {
        const auto rotated = dir.Path() / ("server.log." + std::to_string(signal));
        std::filesystem::rename(log, rotated);
        server.Kill(signal);
        EXPECT_TRUE(Holds(log, "log file reopened", kStartLimit)) << signal;
        const std::string line = requested(++row);
        EXPECT_TRUE(Holds(log, line, kStartLimit)) << FileText(log);
        EXPECT_EQ(FileText(rotated).find(line), std::string::npos);
        EXPECT_FALSE(server.Ended()) << signal;
    }
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
    // Nothing went to standard error: every line is in the files.
    EXPECT_EQ(server.Err(), "");
}

TEST(ServiceManager, ServesTheSocketHandedOverInsteadOfBinding)
{
    TempDir dir;
    HandedSocket handed;
    HandedSocket busy; // --listen names a taken port: binding it would fail
    NotifySocket notify(dir);
    Process::Setup setup;
    setup.environment = {notify.Variable()};
    setup.listenSocket = handed.Fd();
    Process server(dir,
                   {"--listen", "127.0.0.1:" + std::to_string(busy.Port()), "--database",
                    (dir.Path() / "r.sqlite3").string()},
                   setup);
    const auto ready = notify.Next(kStartLimit);
    ASSERT_TRUE(ready) << server.Err();
    EXPECT_EQ(StatusPort(*ready), handed.Port()) << *ready;
    EXPECT_EQ(HttpGet(handed.Port(), RankingRowTarget(0)), "");
    EXPECT_NE(server.Out().find("serving http://127.0.0.1:" + std::to_string(handed.Port())),
              std::string::npos)
        << server.Out();
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(), 0) << server.Err();
}

TEST(ServiceManager, IdleExitEndsCleanlyOnlyAfterTheIdleTimeWithNoConnection)
{
    TempDir dir;
    HandedSocket handed;
    const std::string db = (dir.Path() / "r.sqlite3").string();
    NotifySocket notify(dir);
    Process::Setup setup;
    setup.environment = {notify.Variable()};
    setup.listenSocket = handed.Fd();
    Process server(dir, {"--database", db, "--idle-exit", "1"}, setup);
    ASSERT_TRUE(notify.Next(kStartLimit)) << server.Err();

    // An open connection keeps it serving well past the idle time.
    RowClient client(handed.Port());
    ASSERT_EQ(client.Row(0), 200u);
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(server.Ended());
    ASSERT_EQ(client.Row(1), 200u);
    client.Close();
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Wait(), 0) << server.Err();
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 1s);
    EXPECT_EQ(server.Err(), "");

    // The socket outlives it, as systemd keeps it: a connection that arrives meanwhile waits
    // for the next start and is served by it.
    RowClient waiting(handed.Port());
    Process::Setup again;
    again.listenSocket = handed.Fd();
    Process next(dir, {"--database", db}, again);
    EXPECT_EQ(waiting.Row(0), 200u);
    next.Kill(SIGTERM);
    EXPECT_EQ(next.Wait(), 0) << next.Err();
}

// Standard error a pipe that nobody reads: today's server would stop after some 640 lines.
TEST(ServiceManager, AnUnreadStandardErrorNeverStopsTheServing)
{
    TempDir dir;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    ReadWithoutWaiting(readEnd.Get());
    Process::Setup setup;
    setup.standardError = writeEnd.Get();
    Process server(dir,
                   {"--listen", "127.0.0.1:0", "--database", (dir.Path() / "r.sqlite3").string(),
                    "--access-log"},
                   setup);
    writeEnd.Reset();
    const uint16_t port = server.ServingPort();
    ASSERT_NE(port, 0);
    RowClient client(port);
    constexpr int kRequests = 3000;
    for (int i = 0; i < kRequests; ++i)
        ASSERT_EQ(client.Row(0), 200u) << "request " << i;

    // Read again, the log says how many lines it lost, then goes on.
    Drain(readEnd.Get());
    ASSERT_EQ(client.Row(0), 200u);
    std::string log;
    pollfd p {readEnd.Get(), POLLIN, 0};
    while (log.find("get_top30ranking") == std::string::npos
           && poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) == 1)
        log += Drain(readEnd.Get());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex(
            R"(hakodrop-ranking-server: (\d+) log line\(s\) dropped: .*\n.* GET /hakodrop_ranking/get_top30ranking\.php\S* 200 )")))
        << log;
    EXPECT_GT(std::stoi(m[1]), 0);
    EXPECT_LE(std::stoi(m[1]), kRequests);
    server.Kill(SIGTERM);
    EXPECT_EQ(server.Wait(), 0);
}

// Standard error the journal's stream: every line says how bad it is.
TEST(ServiceManager, LinesToTheJournalCarryTheirSeverity)
{
    TempDir dir;
    HandedSocket busy;
    struct Case
    {
        std::vector<std::string> arguments;
        bool serves;
        std::regex line;
    };
    const std::string db = (dir.Path() / "r.sqlite3").string();
    const Case cases[] = {
        {{"--listen", "127.0.0.1:0", "--database", db, "--access-log"},
         true,
         std::regex(
             R"(<6>\S+Z 127\.0\.0\.1 GET /hakodrop_ranking/get_top30ranking\.php\S* 200 .*)")},
        {{"--listen", "127.0.0.1:" + std::to_string(busy.Port()), "--database", db},
         false,
         std::regex(R"(<3>hakodrop-ranking-server: cannot listen on .*)")},
    };
    for (const Case &c : cases) {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        Fd ours(ends[0]), theirs(ends[1]);
        ReadWithoutWaiting(ours.Get());
        struct stat st
        {
        };
        ASSERT_EQ(fstat(theirs.Get(), &st), 0);
        Process::Setup setup;
        setup.standardError = theirs.Get();
        setup.environment = {"JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":"
                             + std::to_string(st.st_ino)};
        Process server(dir, c.arguments, setup);
        theirs.Reset();
        if (c.serves) {
            ASSERT_EQ(HttpGet(server.ServingPort(), RankingRowTarget(0)), "");
            server.Kill(SIGTERM);
        }
        EXPECT_EQ(server.Wait(), c.serves ? 0 : 1);
        std::string all;
        pollfd p {ours.Get(), POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kStartLimit).count())) == 1) {
            const std::string more = Drain(ours.Get());
            if (more.empty())
                break; // the other end is closed
            all += more;
        }
        ASSERT_FALSE(all.empty());
        const std::string first = all.substr(0, all.find('\n'));
        EXPECT_TRUE(std::regex_match(first, c.line)) << all;
    }
}

// The log writer itself, on a pipe of the test's own.
class LogWriterTest : public testing::Test
{
protected:
    LogWriterTest()
    {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        m_read = std::make_unique<Fd>(ends[0]);
        m_write = std::make_unique<Fd>(ends[1]);
    }
    std::string Read() { return Drain(m_read->Get()); }

    std::unique_ptr<Fd> m_read, m_write;
};

TEST_F(LogWriterTest, EveryLineOfAMessageCarriesTheSeverityOnlyForTheJournal)
{
    {
        LogWriter journal(m_write->Get(), true);
        journal.Write(Severity::Warning, "PostgreSQL: WARNING: one\nDETAIL: two\n");
        journal.Write(Severity::Error, "three");
        journal.Write(Severity::Info, "four\n");
    }
    EXPECT_EQ(Read(), "<4>PostgreSQL: WARNING: one\n<4>DETAIL: two\n<3>three\n<6>four\n");
    LogWriter plain(m_write->Get(), false);
    plain.Write(Severity::Error, "one\ntwo");
    EXPECT_EQ(Read(), "one\ntwo\n");
}

TEST_F(LogWriterTest, AFullPipeDropsWholeLinesAndTheCountFollowsOnceThereIsRoom)
{
    // The smallest pipe there is, so that a few lines fill it.
    fcntl(m_write->Get(), F_SETPIPE_SZ, 4096);
    const int capacity = fcntl(m_write->Get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    LogWriter writer(m_write->Get(), false);
    // A line longer than the pipe holds goes out in part; while its rest waits, every new line
    // is dropped, so that no two lines mix.
    const std::string longLine(3 * static_cast<std::size_t>(capacity), 'x');
    writer.Write(Severity::Info, longLine);
    writer.Write(Severity::Info, "lost");
    writer.Write(Severity::Info, "lost\nand lost");
    int dropped = 3;
    std::string got = Read();
    for (int round = 0; got.find("after") == std::string::npos && round < 100; ++round) {
        writer.Write(Severity::Info, "after");
        got += Read();
        ++dropped;
    }
    --dropped; // the last one came through
    // The long line whole, then the count, then the line that found room.
    EXPECT_EQ(got.substr(0, longLine.size() + 1), longLine + "\n");
    EXPECT_EQ(got.substr(longLine.size() + 1),
              "hakodrop-ranking-server: " + std::to_string(dropped)
                  + " log line(s) dropped: standard error was not read fast enough\nafter\n");
    EXPECT_GT(dropped, 3); // the rest took more than one round
}

TEST(JournalStream, NamesTheDescriptorByDeviceAndInode)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Fd readEnd(ends[0]), writeEnd(ends[1]);
    struct stat st
    {
    };
    ASSERT_EQ(fstat(writeEnd.Get(), &st), 0);
    const std::string dev = std::to_string(st.st_dev), ino = std::to_string(st.st_ino);
    EXPECT_TRUE(IsJournalStream(writeEnd.Get(), (dev + ":" + ino).c_str()));
    for (const std::string &other : {dev + ":" + std::to_string(st.st_ino + 1),
                                     dev + ":" + ino + "x", dev + ino, ":" + ino, std::string()})
        EXPECT_FALSE(IsJournalStream(writeEnd.Get(), other.c_str())) << other;
    EXPECT_FALSE(IsJournalStream(writeEnd.Get(), nullptr));
}

} // namespace
