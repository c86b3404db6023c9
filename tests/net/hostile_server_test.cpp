// The client against servers that mean it harm: each one streams its bytes for as long as the
// client reads, and each case must end with an HttpError that says what happened, within its
// time limit, with bounded memory, and leave the client able to talk to a good server.
#include "net/cookie_store.h"
#include "net/http_client.h"
#include "net/response_reader.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kTarget = "/hakodrop_ranking/get_top30ranking.php?num=0";
constexpr std::size_t kBodyCap = 1024 * 1024;

// The connection a hostile server writes to; every write gives up once the client has gone or
// the server is stopping.
class Peer
{
public:
    Peer(int fd, const std::atomic<bool> &stop)
        : m_fd(fd)
        , m_stop(stop)
    {
    }
    bool Send(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            if (m_stop)
                return false;
            const ssize_t sent = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue; // the send time-out only lets the stop flag be seen
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }
    // Sends bytes again and again until the client goes.
    void SendForever(std::string_view bytes) const
    {
        while (Send(bytes)) { }
    }
    // One byte at a time, interval apart, until the client goes.
    void Trickle(std::string_view bytes, std::chrono::milliseconds interval) const
    {
        for (std::size_t i = 0; !m_stop; i = (i + 1) % bytes.size()) {
            if (!Send(bytes.substr(i, 1)))
                return;
            std::this_thread::sleep_for(interval);
        }
    }
    // Drops the connection with a reset instead of an orderly close.
    void Reset() const
    {
        const linger abort {1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }

private:
    int m_fd;
    const std::atomic<bool> &m_stop;
};

using Behaviour = std::function<void(const Peer &)>;

// A raw TCP server on 127.0.0.1 that reads each request head and then lets behaviour write what
// it likes. The loopback server answers with whole replies; these servers never stop writing.
class HostileServer
{
public:
    explicit HostileServer(Behaviour behaviour)
        : m_behaviour(std::move(behaviour))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 4) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HostileServer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    int Requests() const { return m_requests; }

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd pfd {m_listener, POLLIN, 0};
            if (::poll(&pfd, 1, 20) != 1)
                continue;
            const int connection = ::accept(m_listener, nullptr, nullptr);
            if (connection < 0)
                continue;
            const timeval tick {0, 20000};
            ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof tick);
            ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
            if (ReadHead(connection)) {
                ++m_requests;
                m_behaviour(Peer(connection, m_stop));
            }
            ::close(connection);
        }
    }
    bool ReadHead(int connection) const
    {
        std::string head;
        char buffer[1024];
        while (!m_stop && head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            if (got > 0)
                head.append(buffer, static_cast<std::size_t>(got));
        }
        return !m_stop;
    }

    Behaviour m_behaviour;
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_requests {0};
    std::thread m_thread;
};

// The peak resident memory of this process so far.
std::size_t PeakRssBytes()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

struct HostileCase
{
    const char *name;
    Behaviour behaviour;
    std::string message;
};

void PrintTo(const HostileCase &c, std::ostream *os)
{
    *os << c.name;
}

class HostileServerTest : public testing::TestWithParam<HostileCase>
{
};

const std::string kTimedOut = "Read timed out.";

// Loose enough for a busy machine (the exchange's limit is 500 ms, the body cap 1 MiB), yet far
// below what a case without a bound takes: for ever, and the memory the server cares to fill.
constexpr auto kTimeBound = 5s;
constexpr std::size_t kMemoryBound = 64 * 1024 * 1024;
// The exchange's limit in a case that a size limit must end. Reading up to a size limit takes as
// long as the machine needs (a sanitizer build beside other work can need more than a second for
// the 256 KiB of a head in short lines), so a short limit would end such a case first; this one
// only keeps a client without the size limit from hanging the test.
constexpr auto kSizeCaseLimit = 60s;

TEST_P(HostileServerTest, FailsWithinItsBoundsAndTheClientStaysUsable)
{
    HostileServer hostile(GetParam().behaviour);
    ASSERT_NE(hostile.Port(), 0);
    LoopbackServer good([](const std::string &) { return LoopbackServer::Ok("after"); });

    const bool timeCase = GetParam().message == kTimedOut;
    HttpClient client(hostile.Port());
    client.SetHost("127.0.0.1");
    client.SetIoTimeout(timeCase ? std::chrono::milliseconds(500) : kSizeCaseLimit);
    client.SetMaxBodySize(kBodyCap);
    const std::size_t peakBefore = PeakRssBytes();
    const auto start = std::chrono::steady_clock::now();
    try {
        client.Get(kTarget);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
    if (timeCase) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeBound);
    }
    EXPECT_LT(PeakRssBytes() - peakBefore, kMemoryBound);
    EXPECT_EQ(hostile.Requests(), 1);

    client.SetPort(good.Port());
    client.Disconnect();
    EXPECT_EQ(client.Get(kTarget), "after");
}

std::string TooLarge(std::size_t cap)
{
    return "The server's response body exceeds the limit of " + std::to_string(cap) + " bytes.";
}

const std::string kHeadTooLarge = "The server's response headers exceed the limit of "
    + std::to_string(ResponseReader::kMaxResponseHeadBytes) + " bytes.";

INSTANTIATE_TEST_SUITE_P(
    Table, HostileServerTest,
    testing::Values(
        // Every byte comes well within the read limit, so only the limit on the whole exchange
        // ends it.
        HostileCase {"TrickleOneByteAtATime",
                     [](const Peer &peer) {
                         peer.Trickle("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 100ms);
                     },
                     kTimedOut},
        HostileCase {"EndlessBodyUntilClose",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 200 OK\r\n\r\n");
                         peer.SendForever(std::string(65536, 'x'));
                     },
                     TooLarge(kBodyCap)},
        HostileCase {"EndlessChunks",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
                         peer.SendForever("1000\r\n" + std::string(4096, 'x') + "\r\n");
                     },
                     TooLarge(kBodyCap)},
        HostileCase {"EndlessHeaderLine",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 200 OK\r\nX-Endless: ");
                         peer.SendForever(std::string(65536, 'x'));
                     },
                     "Max line length exceeded."},
        // Each line is short, so only a limit on the whole head stops them filling the memory.
        HostileCase {"EndlessHeaderLines",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 200 OK\r\n");
                         peer.SendForever("X-Padding: 0123456789abcdef\r\n");
                     },
                     kHeadTooLarge},
        HostileCase {"EndlessCookies",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 200 OK\r\n");
                         peer.SendForever("Set-Cookie: flood=1; Path=/\r\n");
                     },
                     kHeadTooLarge},
        HostileCase {"GarbageWithoutLineEnds",
                     [](const Peer &peer) { peer.SendForever("\x16\x03\x01\x00\xFF\x80garbage"); },
                     "Max line length exceeded."},
        // Another protocol's greeting: its first line is reported as the status line.
        HostileCase {"AnotherProtocol",
                     [](const Peer &peer) { peer.Send("SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n"); },
                     "SSH-2.0-OpenSSH_9.2p1 Debian-2"},
        HostileCase {
            "ResetInTheBody",
            [](const Peer &peer) {
                peer.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'x'));
                std::this_thread::sleep_for(50ms);
                peer.Reset();
            },
            "Socket Error # " + std::to_string(ECONNRESET) + "\r\nConnection reset by peer."},
        // Interim responses are passed over; endless ones end at the exchange's limit.
        HostileCase {"ContinueForever",
                     [](const Peer &peer) { peer.SendForever("HTTP/1.1 100 Continue\r\n\r\n"); },
                     kTimedOut},
        // A redirect fails as it is: following it would have failed to connect instead.
        HostileCase {"RedirectToAnotherServer",
                     [](const Peer &peer) {
                         peer.Send("HTTP/1.1 307 Temporary Redirect\r\nLocation: "
                                   "http://127.0.0.1:1/hakodrop_ranking/\r\nContent-Length: "
                                   "0\r\n\r\n");
                     },
                     "HTTP/1.1 307 Temporary Redirect"}),
    [](const testing::TestParamInfo<HostileCase> &tested) { return tested.param.name; });

// A body of exactly the cap is read whole in each framing; one byte more fails, and the client
// reads on over a new connection.
TEST(HostileServer, BodyOfExactlyTheCapAndOneByteMore)
{
    constexpr std::size_t cap = 64 * 1024;
    const auto chunked = [](std::size_t size) {
        // Chunks of 1000 bytes and a shorter last one, so the cap falls inside a chunk.
        std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
        for (std::size_t at = 0; at < size; at += 1000) {
            const std::size_t n = std::min<std::size_t>(1000, size - at);
            char line[16];
            std::snprintf(line, sizeof line, "%zx\r\n", n);
            bytes += line + std::string(n, 'c') + "\r\n";
        }
        return bytes + "0\r\n\r\n";
    };
    const struct
    {
        const char *name;
        std::function<std::string(std::size_t)> response;
    } framings[] = {
        {"length",
         [](std::size_t size) {
             return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"
                 + std::string(size, 'l');
         }},
        {"chunked", chunked},
        {"until close",
         [](std::size_t size) {
             return "HTTP/1.1 200 OK\r\n\r\n" + std::string(size, 'u');
         }},
    };
    for (const auto &framing : framings) {
        SCOPED_TRACE(framing.name);
        std::atomic<std::size_t> size {cap};
        // One request for each connection, which ends after the response.
        HostileServer server([&](const Peer &peer) { peer.Send(framing.response(size)); });
        HttpClient client(server.Port());
        client.SetHost("127.0.0.1");
        client.SetIoTimeout(2000ms);
        client.SetMaxBodySize(cap);
        EXPECT_EQ(client.Get(kTarget).size(), cap);
        client.Disconnect();
        size = cap + 1;
        try {
            client.Get(kTarget);
            ADD_FAILURE() << "no failure";
        } catch (const HttpError &error) {
            EXPECT_EQ(error.what(), TooLarge(cap));
        }
        size = 3;
        EXPECT_EQ(client.Get(kTarget).size(), 3u);
    }
}

// Thousands of cookies in one head that is still within its limit: the client takes the
// response, keeps only the newest cookies within the store's caps, and sends no more back.
TEST(HostileServer, CookieFloodKeepsTheNewestWithinTheCaps)
{
    std::string flood = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 5000; ++i)
        flood += "Set-Cookie: c" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
    // Too large to keep, so it never reaches the store.
    flood += "Set-Cookie: huge=" + std::string(CookieStore::kMaxCookieBytes, 'h') + "\r\n";
    flood += "Content-Length: 2\r\n\r\nok";
    std::atomic<int> response {0};
    LoopbackServer server([&](const std::string &) {
        return response++ == 0 ? LoopbackServer::Reply {flood} : LoopbackServer::Ok("ok");
    });
    HttpClient client(server.Port());
    client.SetHost("127.0.0.1");
    client.SetIoTimeout(5000ms);
    EXPECT_EQ(client.Get(kTarget), "ok");
    EXPECT_EQ(client.Get(kTarget), "ok");
    const std::vector<std::string> heads = server.Requests();
    ASSERT_EQ(heads.size(), 2u);
    std::string newest;
    for (int i = 5000 - static_cast<int>(CookieStore::kMaxCookiesPerDomain); i < 5000; ++i)
        newest += (newest.empty() ? "c" : "; c") + std::to_string(i) + "=" + std::to_string(i);
    EXPECT_NE(heads[1].find("\r\nCookie: " + newest + "\r\n"), std::string::npos);
}

// Large cookies for several domains of one host: the store as a whole stays within its size,
// giving up the oldest cookies first.
TEST(HostileServer, LargeCookiesStayWithinTheTotalSize)
{
    CookieStore store;
    const std::string value(CookieStore::kMaxCookieBytes - 8, 'v');
    const char *domains[] = {"a.b.c.d.example.com", "b.c.d.example.com", "c.d.example.com",
                             "d.example.com", "example.com"};
    for (int i = 0; i < 100; ++i)
        store.Receive("n" + std::to_string(i) + "=" + value + "; Domain=" + domains[i % 5], false,
                      "a.b.c.d.example.com", "/");
    const std::string header = store.HeaderFor("a.b.c.d.example.com", "/");
    EXPECT_LE(header.size(), CookieStore::kMaxTotalBytes);
    EXPECT_NE(header.find("n99="), std::string::npos);
    EXPECT_EQ(header.find("n0="), std::string::npos);
}

} // namespace
