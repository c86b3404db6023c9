// Clients that hold connections rather than use them: thousands of idle ones, more than the caps
// allow, a head trickled byte by byte, and a process out of file descriptors.
#include "net/ranking_protocol.h"

#include "base/asio.h"
#include "support/server_fixture.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const std::string kRowRequest =
    "GET " + RankingRowTarget(0) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A blocking connection from the loopback address from (127.0.0.x: each one counts as a client of
// its own), with reads that give up after five seconds.
class RawClient
{
public:
    RawClient(net::io_context &ioc, uint16_t port, const std::string &from = "127.0.0.1")
        : m_socket(ioc)
    {
        m_socket.open(tcp::v4());
        m_socket.bind({net::ip::make_address(from), 0});
        m_socket.connect({net::ip::make_address("127.0.0.1"), port});
        const timeval timeout {5, 0};
        setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    void Send(const std::string &bytes) { net::write(m_socket, net::buffer(bytes)); }
    // The status line of the next answer; "closed" when the server closed the connection, or
    // the error when nothing came.
    std::string StatusLine()
    {
        std::string in;
        char buffer[4096];
        boost::system::error_code ec;
        while (in.find("\r\n") == std::string::npos) {
            const std::size_t n = m_socket.read_some(net::buffer(buffer), ec);
            if (ec)
                return in.empty() ? (ec == net::error::eof || ec == net::error::connection_reset
                                         ? std::string("closed")
                                         : ec.message())
                                  : in;
            in.append(buffer, n);
        }
        // The rest of a small answer arrives with its head.
        return in.substr(0, in.find("\r\n"));
    }
    std::string Ask(const std::string &request = kRowRequest)
    {
        Send(request);
        return StatusLine();
    }
    tcp::socket &Socket() { return m_socket; }

private:
    tcp::socket m_socket;
};

const std::string kOK = "HTTP/1.1 200 OK";
const std::string kTooMany = "HTTP/1.1 503 Too many connections, try again later";

std::size_t OpenDescriptors()
{
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                      std::filesystem::directory_iterator()));
}

// The soft limit on open files lowered for the lifetime of the object.
class FileLimit
{
public:
    explicit FileLimit(rlim_t soft)
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = soft;
        setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    FileLimit(const FileLimit &) = delete;
    FileLimit &operator=(const FileLimit &) = delete;

private:
    rlimit m_saved {};
};

double CpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval &t) {
        return t.tv_sec + t.tv_usec / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

class ConnectionLimits : public testing::Test
{
protected:
    TestDatabase m_db {Backend::SQLite};
    net::io_context m_ioc;
};

TEST_F(ConnectionLimits, ConnectionsPastEitherCapAreAnswered503AndClosed)
{
    RankingServer::Options options = TestServerOptions();
    options.maxConnections = 4;
    options.maxConnectionsPerClient = 2;
    auto server = StartServer(m_db.Address(), options);
    const uint16_t port = server->Port();

    std::vector<std::unique_ptr<RawClient>> held;
    for (const char *from : {"127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2"}) {
        held.push_back(std::make_unique<RawClient>(m_ioc, port, from));
        ASSERT_EQ(held.back()->Ask(), kOK) << from;
    }
    // The third from one client, and the fifth in all from a client with no connection yet.
    EXPECT_EQ(RawClient(m_ioc, port, "127.0.0.1").StatusLine(), kTooMany);
    EXPECT_EQ(RawClient(m_ioc, port, "127.0.0.3").StatusLine(), kTooMany);
    // The held ones are still served.
    EXPECT_EQ(held[0]->Ask(), kOK);

    // A closed connection gives its place back (once the server has seen it close).
    held.erase(held.begin());
    std::string status;
    for (int i = 0; i < 100 && status != kOK; ++i) {
        if (i)
            std::this_thread::sleep_for(20ms);
        status = RawClient(m_ioc, port, "127.0.0.1").Ask();
    }
    EXPECT_EQ(status, kOK);
}

TEST_F(ConnectionLimits, TwoThousandIdleConnectionsDoNotStopOthersBeingServed)
{
    constexpr int kClients = 10, kEach = 200; // from 127.0.0.2 to .11, under the per-client cap
    auto server = StartServer(m_db.Address(), TestServerOptions());
    rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit); // the server has raised the soft limit to the hard one
    if (limit.rlim_cur < 2 * kClients * kEach + 200)
        GTEST_SKIP() << "the open-file limit (" << limit.rlim_cur
                     << ") is too low to hold both ends of 2000 connections";
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int c = 0; c < kClients; ++c)
        for (int i = 0; i < kEach; ++i)
            idle.push_back(std::make_unique<RawClient>(m_ioc, server->Port(),
                                                       "127.0.0." + std::to_string(c + 2)));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(RawClient(m_ioc, server->Port()).Ask(), kOK);
    RecordProperty("answer_us_beside_2000_idle",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - asked)
                                        .count()));
    // The idle ones were taken, not left in the listen queue: each is served in turn.
    EXPECT_EQ(idle.front()->Ask(), kOK);
    EXPECT_EQ(idle.back()->Ask(), kOK);
}

TEST_F(ConnectionLimits, AHeadTrickledByteByByteIsCutOffAtTheIdleTimeout)
{
    RankingServer::Options options = TestServerOptions();
    options.idleTimeout = 1s;
    auto server = StartServer(m_db.Address(), options);
    RawClient slow(m_ioc, server->Port());
    // Endless header lines, one byte every 50 ms: the head never ends, yet bytes keep coming.
    const std::string trickle = "GET / HTTP/1.1\r\nX: " + std::string(400, 'y');
    const auto start = std::chrono::steady_clock::now();
    boost::system::error_code ec;
    for (std::size_t i = 0; i < trickle.size() && !ec; ++i) {
        net::write(slow.Socket(), net::buffer(&trickle[i], 1), ec);
        std::this_thread::sleep_for(50ms);
        // The server closing shows as the end of the stream (or a reset on a later write).
        pollfd p {slow.Socket().native_handle(), POLLIN, 0};
        if (poll(&p, 1, 0) == 1)
            break;
    }
    const auto held = std::chrono::steady_clock::now() - start;
    // 400 bytes at 50 ms each would take 20 s; the deadline is 1 s.
    EXPECT_LT(held, 10s);
    RecordProperty(
        "held_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()));
    EXPECT_EQ(slow.StatusLine(), "closed");
}

TEST_F(ConnectionLimits, OutOfFileDescriptorsTheAcceptLoopRestsLogsOnceAndRecovers)
{
    RankingServer::Options options = TestServerOptions();
    // No poll of the database while no descriptor is left: what is looked at is the accept loop
    // alone (and UndefinedBehaviorSanitizer, checking the poll's virtual call, needs a pipe).
    options.service.pollInterval = std::chrono::hours(1);
    auto server = StartServer(m_db.Address(), options);
    const uint16_t port = server->Port();
    RawClient warm(m_ioc, port); // the server's own descriptors are open before the limit drops
    ASSERT_EQ(warm.Ask(), kOK);

    testing::internal::CaptureStderr();
    std::vector<int> filler;
    std::unique_ptr<RawClient> waiting;
    double spent = 0;
    {
        FileLimit limit(OpenDescriptors() + 16);
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            filler.push_back(fd);
        // One descriptor free for the client's end: the server's end then has none, and its
        // accept fails with EMFILE for as long as the filler is held.
        close(filler.back());
        filler.pop_back();
        waiting = std::make_unique<RawClient>(m_ioc, port);
        waiting->Send(kRowRequest);
        const double before = CpuSeconds();
        std::this_thread::sleep_for(1500ms);
        spent = CpuSeconds() - before;
        for (int fd : filler)
            close(fd);
    }
    EXPECT_EQ(waiting->StatusLine(), kOK);
    const std::string log = testing::internal::GetCapturedStderr();
    // Retrying at once would keep a core busy the whole time.
    EXPECT_LT(spent, 0.3) << "seconds of processor time while out of descriptors";
    RecordProperty("cpu_ms_in_1500_ms", static_cast<int>(spent * 1000));
    std::size_t episodes = 0;
    for (std::size_t at = log.find("out of file descriptors"); at != std::string::npos;
         at = log.find("out of file descriptors", at + 1))
        ++episodes;
    EXPECT_EQ(episodes, 1u) << log;
    EXPECT_NE(log.find("accepting connections again"), std::string::npos) << log;
}

} // namespace
