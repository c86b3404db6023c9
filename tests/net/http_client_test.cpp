/*
 * Runs an HTTP client against real loopback sockets and checks both what it sends and how it takes
 * each reply. Most tests give a scripted server a list of raw replies, aim a client at its port,
 * call Get, then compare the body or error text, the recorded request heads and the number of
 * connections. Table-driven suites repeat this for body framings, failures, Host forms and bad
 * ports. Faults that need finer control, such as a full accept queue or headers that never end,
 * come from small servers built directly on sockets. Replies are used up one per request, so the
 * order of the Gets matters.
 */
#include "net/http_client.h"
#include "support/loopback_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace {

const std::string kTarget = "/hakodrop_ranking/get_top30ranking.php?num=0";

// The head every request carries apart from its target and cookies.
std::string RequestHead(const std::string &target, const std::string &host,
                        const std::string &cookie = {})
{
    // Field order, spacing and letter case matter because the tests compare whole recorded heads,
    // so a change to the client's headers must be made here too. For target "/x", host "h" and
    // cookie "a=1" the result is the request line, Host, Accept, User-Agent, "Cookie: a=1" and an
    // empty line.
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: " + host
        + "\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
    if (!cookie.empty())
        head += "Cookie: " + cookie + "\r\n";
    return head + "\r\n";
}

// A loopback server that answers its requests with the given replies in turn; once they run
// out, it answers 500.
class ScriptedServer
{
public:
    explicit ScriptedServer(std::vector<LoopbackServer::Reply> replies)
        : m_replies(std::move(replies))
        , m_server([this](const std::string &) {
            // Taking the index and advancing it is one atomic step, so no two calls can get the
            // same reply. With two replies the calls see 0, 1 and 2, and the third falls through
            // to the 500.
            const std::size_t i = m_next++;
            return i < m_replies.size() ? m_replies[i]
                                        : LoopbackServer::Status("HTTP/1.1 500 Out of script");
        })
    {
    }
    LoopbackServer &Server() { return m_server; }

private:
    std::vector<LoopbackServer::Reply> m_replies;
    std::atomic<std::size_t> m_next {0};
    // Must stay the last member: it is then built after the replies and the counter that its
    // handler reads, and destroyed before them.
    LoopbackServer m_server;
};

// Adds no header of its own, so a case controls framing, line ends and malformed parts itself.
// With close set, the connection ends after the bytes, which is how the tables cut a reply short
// or end a body without a length.
LoopbackServer::Reply Raw(std::string bytes, bool close = false)
{
    return LoopbackServer::Reply {std::move(bytes), close, false};
}

// A client aimed at server, with a read limit short enough that a fault shows as a failure
// instead of a stuck test.
std::unique_ptr<HttpClient> ClientFor(LoopbackServer &server, const std::string &host = "127.0.0.1")
{
    // The server's port becomes the client's own port, which counts only because host carries
    // none; a port written in the host takes precedence.
    auto client = std::make_unique<HttpClient>(server.Port());
    client->SetHost(host);
    client->SetIoTimeout(5000ms);
    return client;
}

std::string FailureOf(const std::function<void()> &operation)
{
    // Turns the outcome into text, so that one EXPECT_EQ covers both a wrong message and a missing
    // failure. Exceptions other than HttpError are not caught here and fail the test through the
    // framework.
    try {
        operation();
    } catch (const HttpError &error) {
        return error.what();
    }
    return "(no failure)";
}

bool WaitUntil(const std::function<bool()> &condition)
{
    // At most 200 rounds with a 10 ms pause, so about 2 seconds before giving up; a condition that
    // already holds returns without sleeping.
    for (int i = 0; i < 200; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(HttpClient, SendsExactlyTheFixedRequestAndKeepsTheConnection)
{
    ScriptedServer script({LoopbackServer::Ok("1\tAlice\t5000"), LoopbackServer::Ok("OK.")});
    auto client = ClientFor(script.Server(), "localhost");
    client->Connect(30000ms);
    EXPECT_TRUE(client->Connected());

    EXPECT_EQ(client->Get(kTarget), "1\tAlice\t5000");
    const std::string second = "/hakodrop_ranking/post_ranking.php?point=10&name=%95%5C";
    EXPECT_EQ(client->Get(second), "OK.");

    // Any byte sent beyond a head would have spoilt the head after it.
    const auto requests = script.Server().Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], RequestHead(kTarget, "localhost"));
    EXPECT_EQ(requests[1], RequestHead(second, "localhost"));
    // Both Gets used the connection that Connect opened.
    EXPECT_EQ(script.Server().Connections(), 1);
    EXPECT_TRUE(client->Connected());
    client->Disconnect();
    EXPECT_FALSE(client->Connected());
}

TEST(HttpClient, GetConnectsByItselfWhenNotConnected)
{
    ScriptedServer script({LoopbackServer::Ok("a"), LoopbackServer::Ok("b")});
    auto client = ClientFor(script.Server());
    EXPECT_EQ(client->Get(kTarget), "a");
    client->Disconnect();
    EXPECT_EQ(client->Get(kTarget), "b");
    EXPECT_EQ(script.Server().Connections(), 2);
}

TEST(HttpClient, ConnectionCloseMakesTheNextGetReconnect)
{
    // The second reply uses the Proxy- name, an upper-case value and stray blanks, and Raw leaves
    // the server's end open. The disconnect after "second" therefore has to come from the client
    // understanding the header.
    ScriptedServer script({LoopbackServer::Ok("first", true),
                           Raw("HTTP/1.1 200 OK\r\nProxy-Connection:  CLOSE \r\nContent-Length: "
                               "6\r\n\r\nsecond"),
                           LoopbackServer::Ok("third")});
    auto client = ClientFor(script.Server());
    EXPECT_EQ(client->Get(kTarget), "first");
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->Get(kTarget), "second");
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->Get(kTarget), "third");
    EXPECT_EQ(script.Server().Connections(), 3);
}

TEST(HttpClient, NoticesAnIdleConnectionThatTheServerDropped)
{
    // Closed without a "Connection: close" header: only the socket tells.
    ScriptedServer script(
        {Raw("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na", true), LoopbackServer::Ok("b")});
    auto client = ClientFor(script.Server());
    EXPECT_EQ(client->Get(kTarget), "a");
    // The close may arrive later than the reply, so Connected can still be true just after Get
    // returns; polling avoids that race. Once it is false, the next Get has to open a new
    // connection.
    EXPECT_TRUE(WaitUntil([&] { return !client->Connected(); }));
    EXPECT_EQ(client->Get(kTarget), "b");
    EXPECT_EQ(script.Server().Connections(), 2);
}

// Two clients share one script, so the order of the Gets decides who receives which reply: top30
// takes the first, third and fourth, mainWindow the second.
TEST(HttpClient, CookiesGoBackOnlyFromTheObjectThatReceivedThem)
{
    ScriptedServer script({
        Raw("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Path=/\r\nSet-Cookie: b=2; Path=/; "
            "HttpOnly\r\nContent-Length: 0\r\n\r\n"),
        LoopbackServer::Ok("x"), // second object
        // Cookies of a failure status are kept as well; Max-Age=0 deletes a.
        Raw("HTTP/1.1 404 Not Found\r\nSet-Cookie: a=gone; Path=/; Max-Age=0\r\n"
            "Set-Cookie2: c=3; Version=1; Path=\"/\", d=4; Version=1; Path=\"/\"\r\n"
            "Content-Length: 0\r\n\r\n"),
        LoopbackServer::Ok("y"),
    });
    auto top30 = ClientFor(script.Server());
    auto mainWindow = ClientFor(script.Server());
    EXPECT_EQ(top30->Get(kTarget), "");
    EXPECT_EQ(mainWindow->Get(kTarget), "x");
    // The status is reported as an exception, yet the reply's cookies must be in the store by
    // then, as the last request shows.
    EXPECT_EQ(FailureOf([&] { top30->Get(kTarget); }), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(top30->Get("/hakodrop_ranking/post_ranking.php?point=1"), "y");

    const auto requests = script.Server().Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], RequestHead(kTarget, "127.0.0.1"));
    EXPECT_EQ(requests[1], RequestHead(kTarget, "127.0.0.1"));
    EXPECT_EQ(requests[2], RequestHead(kTarget, "127.0.0.1", "a=1; b=2"));
    // From a=1 and b=2, the 404 removes a and adds c and d out of a single Set-Cookie2 line, which
    // leaves b, c and d in that order. The attributes are not sent back.
    EXPECT_EQ(
        requests[3],
        RequestHead("/hakodrop_ranking/post_ranking.php?point=1", "127.0.0.1", "b=2; c=3; d=4"));
}

struct BodyCase
{
    // Becomes part of the test's name through the lambda at the end of the table, so it must be
    // unique there and hold only letters, digits or underscores.
    const char *name;
    std::vector<LoopbackServer::Reply> replies;
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// report would show the raw bytes of the struct.
void PrintTo(const BodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class HttpClientBody : public testing::TestWithParam<BodyCase>
{
};

// Every case is followed by a second request, which must find the connection in order (or
// reconnect when the first response ended it).
TEST_P(HttpClientBody, ReadsTheBodyAndLeavesTheConnectionReady)
{
    auto replies = GetParam().replies;
    replies.push_back(LoopbackServer::Ok("next"));
    ScriptedServer script(replies);
    auto client = ClientFor(script.Server());
    EXPECT_EQ(client->Get(kTarget), GetParam().expected);
    // A first body read too short or too long would leave the stream out of step and spoil this
    // answer.
    EXPECT_EQ(client->Get(kTarget), "next");
}

// Chunk sizes are hexadecimal: 5, 7 and A give 5 + 7 + 10 = 22 body bytes, and the CRLF inside the
// third chunk is data. "X-Long: " is 8 bytes, so 16384 - 8 more make a line of exactly 16384, the
// longest accepted. BytesUnchanged passes the length 8 to std::string because its data contains a
// zero byte; neither the charset nor gzip in its headers may lead to a conversion.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientBody,
    testing::Values(
        BodyCase {"ContinueThenOk",
                  {Raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
                       "2\r\n\r\nhi")},
                  "hi"},
        BodyCase {"Chunked",
                  {Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                       "5\r\nhello\r\n7;ext=1\r\n, world\r\nA\r\n\r\n12345678\r\n"
                       "0\r\nTrailer: x\r\n\r\n")},
                  "hello, world\r\n12345678"},
        BodyCase {
            "UntilClose", {Raw("HTTP/1.0 200 OK\r\n\r\n1\tBob\t300\r\n", true)}, "1\tBob\t300\r\n"},
        BodyCase {"ContentLengthZero", {Raw("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")}, ""},
        // Nothing follows a 204: reading a body would swallow the next response.
        BodyCase {"NoContent", {Raw("HTTP/1.1 204 No Content\r\n\r\n")}, ""},
        BodyCase {"BareLineFeeds", {Raw("HTTP/1.1 200 OK\ncontent-length:  3 \n\nabc")}, "abc"},
        BodyCase {"BytesUnchanged",
                  {Raw("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=UTF-8\r\n"
                       "Content-Encoding: gzip\r\nContent-Length: 8\r\n\r\n"
                       + std::string("\x95\x5C\t\0 \r\n\xFF", 8))},
                  std::string("\x95\x5C\t\0 \r\n\xFF", 8)},
        BodyCase {"HeaderLineAtTheLimit",
                  {Raw("HTTP/1.1 200 OK\r\nX-Long: " + std::string(16384 - 8, 'x')
                       + "\r\nContent-Length: 2\r\n\r\nok")},
                  "ok"},
        // The unfinished trailer line must not pass for bytes of a live connection.
        BodyCase {
            "ChunkedClosedInTheTrailer",
            {Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nX-T", true)},
            "q"}),
    [](const testing::TestParamInfo<BodyCase> &tested) { return tested.param.name; });

struct FailureCase
{
    const char *name;
    LoopbackServer::Reply reply;
    std::string message;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class HttpClientFailure : public testing::TestWithParam<FailureCase>
{
};

// Each failure ends the Get with its message, sends nothing more, and leaves the object ready
// for the next request.
TEST_P(HttpClientFailure, FailsWithItsMessageAndStaysUsable)
{
    ScriptedServer script({GetParam().reply, LoopbackServer::Ok("after")});
    auto client = ClientFor(script.Server());
    // Small enough for a 17-byte body to cross it; the same number appears in the table's cap
    // messages.
    client->SetMaxBodySize(16);
    EXPECT_EQ(FailureOf([&] { client->Get(kTarget); }), GetParam().message);
    EXPECT_EQ(script.Server().Requests().size(), 1u);
    // Get may reuse the connection or open a new one here, but it must not take leftovers of the
    // failed reply for this answer.
    EXPECT_EQ(client->Get(kTarget), "after");
}

// The cap counts decoded body bytes: chunks of 8 and 9 add up to 17, one over 16. A length too big
// for a 64-bit number gets the same message as 17, not a parsing error. A failure status wins over
// damage behind it, so a 404 cut off in its headers reports its status line, while a 200 cut off
// there reports the closed connection. "X-Long: " with 16384 - 7 more bytes is a line of 16385,
// one too long.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientFailure,
    testing::Values(
        FailureCase {"RedirectNotFollowed",
                     Raw("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1/elsewhere\r\n"
                         "Content-Length: 7\r\n\r\nmoved\r\n"),
                     "HTTP/1.1 302 Found"},
        FailureCase {"LocationOnSuccess",
                     Raw("HTTP/1.1 200 OK\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n"),
                     "HTTP/1.1 200 OK"},
        FailureCase {"NotFound", LoopbackServer::Status("HTTP/1.1 404 Not Found"),
                     "HTTP/1.1 404 Not Found"},
        FailureCase {"NotModified", Raw("HTTP/1.1 304 Not Modified\r\n\r\n"),
                     "HTTP/1.1 304 Not Modified"},
        FailureCase {"ServerErrorWithChunkedBody",
                     Raw("HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: "
                         "chunked\r\n\r\n4\r\noops\r\n0\r\n\r\n"),
                     "HTTP/1.1 500 Internal Server Error"},
        // The error box shows UTF-8: the CP932 status line is converted, an invalid byte too.
        FailureCase {"Cp932StatusLine",
                     LoopbackServer::Status("HTTP/1.1 503 \x83\x54\x81\x5B\x83\x72\x83\x58\x92\xE2"
                                            "\x8E\x7E\x92\x86\xA0."),
                     "HTTP/1.1 503 サービス停止中\uFFFD."},
        FailureCase {"StatusWithoutNumber", Raw("HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"),
                     "HTTP/1.1 OK"},
        FailureCase {"EmptyStatusLine", Raw("\r\nContent-Length: 0\r\n\r\n"),
                     "Empty status line in the server's response."},
        FailureCase {"StatusLineWithBareLineFeed", Raw("HTTP/1.1 503 Busy \nContent-Length: 0\n\n"),
                     "HTTP/1.1 503 Busy "},
        FailureCase {"HeaderLineTooLong",
                     Raw("HTTP/1.1 200 OK\r\nX-Long: " + std::string(16384 - 7, 'x')
                         + "\r\nContent-Length: 2\r\n\r\nok"),
                     "Max line length exceeded."},
        FailureCase {"StatusLineTooLong",
                     Raw("HTTP/1.1 200 " + std::string(20000, 'O') + "\r\n\r\n"),
                     "Max line length exceeded."},
        FailureCase {"ChunkSizeLineTooLong",
                     Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;"
                         + std::string(16384, 'e') + "\r\na\r\n0\r\n\r\n"),
                     "Max line length exceeded."},
        FailureCase {"ClosedBeforeAnything", Raw("", true), "Connection Closed Gracefully."},
        FailureCase {"ClosedInTheStatusLine", Raw("HTTP/1.1 20", true),
                     "Connection Closed Gracefully."},
        FailureCase {"ClosedInTheHeaders", Raw("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", true),
                     "Connection closed by the server before the end of the response "
                     "headers."},
        FailureCase {"ClosedInTheHeadersOfAFailure",
                     Raw("HTTP/1.1 404 Not Found\r\nContent-", true), "HTTP/1.1 404 Not Found"},
        FailureCase {"ClosedInTheBody",
                     Raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true),
                     "Connection closed by the server before the end of the response "
                     "body."},
        FailureCase {"ClosedInAChunk",
                     Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "a\r\nabc",
                         true),
                     "Connection closed by the server before the end of the response "
                     "body."},
        FailureCase {"BadChunkSize",
                     Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "zz\r\n"),
                     "Invalid chunk size in the server's response."},
        FailureCase {"LengthOverTheCap",
                     Raw("HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x')),
                     "The server's response body exceeds the limit of 16 bytes."},
        FailureCase {"HugeLengthOverTheCap",
                     Raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n"
                         "\r\n"),
                     "The server's response body exceeds the limit of 16 bytes."},
        FailureCase {"ChunksOverTheCap",
                     Raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n"),
                     "The server's response body exceeds the limit of 16 bytes."},
        FailureCase {"UntilCloseOverTheCap",
                     Raw("HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'), true),
                     "The server's response body exceeds the limit of 16 bytes."}),
    [](const testing::TestParamInfo<FailureCase> &tested) { return tested.param.name; });

// Counterpart of LengthOverTheCap: 16 bytes pass and 17 fail, so the limit itself is still
// allowed.
TEST(HttpClient, BodyExactlyAtTheCapIsAccepted)
{
    ScriptedServer script({LoopbackServer::Ok(std::string(16, 'x'))});
    auto client = ClientFor(script.Server());
    client->SetMaxBodySize(16);
    EXPECT_EQ(client->Get(kTarget), std::string(16, 'x'));
}

TEST(HttpClient, SilentServerFailsAfterTheReadLimit)
{
    ScriptedServer script({LoopbackServer::Reply {{}, false, true}, LoopbackServer::Ok("b")});
    auto client = ClientFor(script.Server());
    client->SetIoTimeout(200ms);
    EXPECT_EQ(FailureOf([&] { client->Get(kTarget); }), "Read timed out.");
    // A timed-out connection has to go, because a late answer on it would be read as the answer to
    // the next request.
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->Get(kTarget), "b");
    EXPECT_EQ(script.Server().Connections(), 2);
}

// For error number 111 and "Connection refused." this gives "Socket Error # 111", CRLF and the
// description. Callers pass the errno constants, so the expected number follows the platform.
std::string SocketError(int number, const std::string &description)
{
    return "Socket Error # " + std::to_string(number) + "\r\n" + description;
}

// A server that resets the connection once it has sent a whole body delimited by the close: the
// Get fails with the socket error, and the error carries the body that arrived.
TEST(HttpClient, AResetAfterTheBodyCarriesTheBody)
{
    // Without a Content-Length only the end of the connection marks the end of the body. A reset
    // in its place leaves open whether the body is whole, so it counts as an error.
    LoopbackServer::Reply reply = Raw("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nOK.");
    reply.reset = true;
    ScriptedServer script({reply, LoopbackServer::Ok("after")});
    auto client = ClientFor(script.Server());
    // FailureOf would keep only the message, and this test also needs PartialBody from the
    // exception.
    try {
        client->Get(kTarget);
        ADD_FAILURE() << "no failure";
    } catch (const HttpError &error) {
        EXPECT_EQ(error.what(), SocketError(ECONNRESET, "Connection reset by peer."));
        EXPECT_EQ(error.PartialBody(), "OK.");
    }
    EXPECT_FALSE(client->Connected());
    EXPECT_EQ(client->Get(kTarget), "after");
}

// The port of a loopback server that has just gone: a connect to it is refused.
uint16_t ClosedPort()
{
    // The port is read before gone is destroyed at the end of the function, so the caller gets a
    // number whose listener no longer exists.
    LoopbackServer gone([](const std::string &) { return LoopbackServer::Ok(""); });
    return gone.Port();
}

TEST(HttpClient, RefusedConnectionIsASocketError)
{
    HttpClient client(ClosedPort());
    client.SetHost("127.0.0.1");
    const std::string refused = SocketError(ECONNREFUSED, "Connection refused.");
    EXPECT_EQ(FailureOf([&] { client.Connect(30000ms); }), refused);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(FailureOf([&] { client.Get(kTarget); }), refused);
}

TEST(HttpClient, UnknownHostIsASocketError)
{
    HttpClient client(80);
    // The top-level domain .invalid is reserved and never resolves, so the test depends on no real
    // host.
    client.SetHost("ranking.hakodrop.invalid");
    const std::string message = FailureOf([&] { client.Connect(30000ms); });
    // Only the fixed parts of the message are checked; the error number between them is left open.
    EXPECT_TRUE(message.starts_with("Socket Error # ")) << message;
    EXPECT_NE(message.find("\r\nHost not found"), std::string::npos) << message;
    EXPECT_FALSE(client.Connected());
}

// A loopback server at address; null when the machine has no such loopback address.
std::unique_ptr<LoopbackServer> TryServe(LoopbackServer::Address address,
                                         LoopbackServer::Handler handler)
{
    // Whatever standard exception the constructor throws becomes null, so the caller can skip
    // instead of fail. Treat the handler as used up either way.
    try {
        return std::make_unique<LoopbackServer>(std::move(handler), address);
    } catch (const std::exception &) {
        return nullptr;
    }
}

// One row of the Host table: the setting as written, where the server really listens, and which of
// the two ports leads there.
struct HostForm
{
    const char *name;
    std::string host; // "{port}" stands for the server's port
    LoopbackServer::Address address;
    bool portInHost; // else the server listens on the client's own port
};

void PrintTo(const HostForm &form, std::ostream *os)
{
    *os << form.name;
}

class HttpClientHost : public testing::TestWithParam<HostForm>
{
};

// The client connects where the Host setting points and repeats the setting in the Host header
// as written; the cookies it receives there go back with its next request.
TEST_P(HttpClientHost, ConnectsWhereTheHostPointsAndSendsItAsWritten)
{
    const HostForm &form = GetParam();
    auto server = TryServe(form.address, [](const std::string &) {
        return Raw("HTTP/1.1 200 OK\r\nSet-Cookie: k=v\r\nContent-Length: 2\r\n\r\nhi");
    });
    if (!server)
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    // A working copy, since the real port is known only once the server runs. With port 40000,
    // "[::1]:{port}" becomes "[::1]:40000"; the 6 below is the length of the placeholder.
    std::string host = form.host;
    if (const std::size_t at = host.find("{port}"); at != std::string::npos)
        host.replace(at, 6, std::to_string(server->Port()));
    // With a port in Host, the client's own port leads nowhere.
    HttpClient client(form.portInHost ? ClosedPort() : server->Port());
    client.SetHost(host);
    client.SetIoTimeout(5000ms);
    client.Connect(30000ms);
    EXPECT_EQ(client.Get(kTarget), "hi");
    EXPECT_EQ(client.Get(kTarget), "hi");

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The whole setting is echoed, port and brackets included, not the address it resolved to.
    EXPECT_EQ(requests[0], RequestHead(kTarget, host));
    EXPECT_EQ(requests[1], RequestHead(kTarget, host, "k=v"));
    EXPECT_EQ(server->Connections(), 1);
}

using Address = LoopbackServer::Address;

// The last field picks the wiring. True puts the server's port into the host and gives the client
// a closed one, so using the wrong port would be refused; false leaves the host without a port and
// gives the server's port to the client.
INSTANTIATE_TEST_SUITE_P(
    Table, HttpClientHost,
    testing::Values(HostForm {"IPv4WithPort", "127.0.0.1:{port}", Address::IPv4, true},
                    HostForm {"NameWithPort", "localhost:{port}", Address::IPv4, true},
                    HostForm {"IPv6WithPort", "[::1]:{port}", Address::IPv6, true},
                    HostForm {"IPv6InBracketsAlone", "[::1]", Address::IPv6, false},
                    // More than one colon: an address, never a port.
                    HostForm {"BareIPv6", "::1", Address::IPv6, false}),
    [](const testing::TestParamInfo<HostForm> &tested) { return tested.param.name; });

TEST(HttpClient, CookiesAreKeptForTheHostNameWhateverThePort)
{
    // Domain=localhost is accepted only when the request's host is the name without its port.
    ScriptedServer first({Raw("HTTP/1.1 200 OK\r\nSet-Cookie: a=1; Domain=localhost\r\n"
                              "Set-Cookie: b=2\r\nContent-Length: 0\r\n\r\n")});
    ScriptedServer second({LoopbackServer::Ok("x")});
    HttpClient client(ClosedPort());
    client.SetIoTimeout(5000ms);
    client.SetHost("localhost:" + std::to_string(first.Server().Port()));
    EXPECT_EQ(client.Get(kTarget), "");
    // The open connection leads to the first server, so it is dropped before the host changes.
    client.Disconnect();
    const std::string secondHost = "localhost:" + std::to_string(second.Server().Port());
    client.SetHost(secondHost);
    EXPECT_EQ(client.Get(kTarget), "x");

    const auto requests = second.Server().Requests();
    ASSERT_EQ(requests.size(), 1u);
    // Both cookies came from the first server and go to the second, as only the port differs; the
    // Host header still carries that port.
    EXPECT_EQ(requests[0], RequestHead(kTarget, secondHost, "a=1; b=2"));
}

struct BadPortCase
{
    std::string host;
    std::string shown; // the host in the message: UTF-8, like every message
};

void PrintTo(const BadPortCase &c, std::ostream *os)
{
    *os << c.shown;
}

class HttpClientBadPort : public testing::TestWithParam<BadPortCase>
{
};

// A port that is no port fails before any connection is tried, instead of falling back on the
// client's own port.
TEST_P(HttpClientBadPort, FailsAtConnectNamingThePort)
{
    // Listens on the client's own port, so a client that ignored the bad port would get an answer
    // here and be caught by the connection count.
    LoopbackServer fallback([](const std::string &) { return LoopbackServer::Ok("fallback"); });
    HttpClient client(fallback.Port());
    client.SetHost(GetParam().host);
    const std::string message = "Invalid port in host \"" + GetParam().shown + "\".";
    EXPECT_EQ(FailureOf([&] { client.Connect(30000ms); }), message);
    EXPECT_FALSE(client.Connected());
    EXPECT_EQ(FailureOf([&] { client.Get(kTarget); }), message);
    EXPECT_EQ(fallback.Connections(), 0);
}

// A valid port is a plain decimal number from 1 to 65535: 0 and 65536 lie just outside, and a
// sign, a blank or letters are refused too. "[::1]80" lacks the colon after the bracket. No name
// generator is passed because the hosts contain characters that test names may not have, so the
// cases are numbered.
INSTANTIATE_TEST_SUITE_P(Table, HttpClientBadPort,
                         testing::Values(BadPortCase {"127.0.0.1:", "127.0.0.1:"},
                                         BadPortCase {"127.0.0.1:http", "127.0.0.1:http"},
                                         BadPortCase {"127.0.0.1:0", "127.0.0.1:0"},
                                         BadPortCase {"127.0.0.1:-1", "127.0.0.1:-1"},
                                         BadPortCase {"127.0.0.1: 80", "127.0.0.1: 80"},
                                         BadPortCase {"localhost:65536", "localhost:65536"},
                                         BadPortCase {"name:99999", "name:99999"},
                                         BadPortCase {"[::1]:", "[::1]:"},
                                         BadPortCase {"[::1]:0", "[::1]:0"},
                                         BadPortCase {"[::1]80", "[::1]80"},
                                         BadPortCase {"\x96\xBC:x", "名:x"}));

// A raw listening socket on 127.0.0.1 with an ephemeral port, for servers that misbehave below
// the level the loopback server scripts. Returns the port, 0 on failure.
uint16_t ListenOnLoopback(int listener, int backlog, sockaddr_in &address)
{
    // Clearing the structure leaves sin_port at 0, which asks the kernel for a free port.
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Input for bind, but input and output for getsockname, which also writes the chosen port into
    // address, so a caller may connect to address directly.
    socklen_t length = sizeof address;
    // The calls run left to right and stop at the first failure. A listener of -1 fails in bind
    // and so also ends in 0; closing the socket stays with the caller.
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0
        || ::listen(listener, backlog) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// A listening socket whose accept queue is full: the kernel drops further SYNs, so a connect
// to it neither succeeds nor fails until the caller gives up.
class FullBacklogListener
{
public:
    FullBacklogListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        m_port = ListenOnLoopback(m_listener, 0, address);
        // Leaves m_ready false, which the test has to check before it relies on the full queue.
        if (m_port == 0)
            return;
        const socklen_t length = sizeof address;
        // A backlog of 0 still admits one connection; this one fills the queue.
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(m_filler, reinterpret_cast<sockaddr *>(&address), length);
        // The non-blocking connect can return before the handshake is over. The socket turns
        // writable once the connection stands, and since nobody accepts it, it goes on occupying
        // the queue. The wait ends after 2000 ms at the latest.
        pollfd pfd {m_filler, POLLOUT, 0};
        m_ready = ::poll(&pfd, 1, 2000) == 1;
    }
    ~FullBacklogListener()
    {
        ::close(m_filler);
        ::close(m_listener);
    }
    bool Ready() const { return m_ready; }
    uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    int m_filler = -1;
    uint16_t m_port = 0;
    bool m_ready = false;
};

TEST(HttpClient, ConnectGivesUpAtItsLimit)
{
    FullBacklogListener listener;
    ASSERT_TRUE(listener.Ready());
    HttpClient client(listener.Port());
    client.SetHost("127.0.0.1");
    EXPECT_EQ(FailureOf([&] { client.Connect(300ms); }), "Connect timed out.");
    EXPECT_FALSE(client.Connected());
    // Get's own connect is bounded by the I/O limit.
    client.SetIoTimeout(300ms);
    EXPECT_EQ(FailureOf([&] { client.Get(kTarget); }), "Connect timed out.");
}

// A hostile server that accepts the request and then sends one more header line every 20 ms,
// for ever: each read succeeds well within the I/O limit, so only a limit on the whole
// exchange ends the wait.
class TricklingServer
{
public:
    TricklingServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address;
        m_port = ListenOnLoopback(m_listener, 1, address);
        // Started only once m_listener and m_port are set; the thread uses m_listener without a
        // lock, so it must not change before the join.
        m_thread = std::thread([this] {
            // Serves one connection and never reads the request. If accept fails, the send on -1
            // fails too and the loop is not entered.
            const int connection = ::accept(m_listener, nullptr, nullptr);
            const std::string status = "HTTP/1.1 200 OK\r\n";
            // MSG_NOSIGNAL makes a write to a client that has hung up return an error instead of
            // raising SIGPIPE, which would end the test program.
            bool open = ::send(connection, status.data(), status.size(), MSG_NOSIGNAL) > 0;
            // Ends when the client disconnects, seen as a failed send, or when the destructor sets
            // the flag, which is looked at about every 20 ms.
            while (open && !m_stop) {
                std::this_thread::sleep_for(20ms);
                const std::string header = "X-Padding: more\r\n";
                open = ::send(connection, header.data(), header.size(), MSG_NOSIGNAL) > 0;
            }
            ::close(connection);
        });
    }
    ~TricklingServer()
    {
        // The order counts: the flag ends the sending loop, shutdown wakes a thread still waiting
        // in accept, and the join comes before the listener is closed, so that the thread cannot
        // use a descriptor that is already gone.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        ::close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

TEST(HttpClient, EndlessHeaderLinesFailAtTheExchangeLimit)
{
    TricklingServer server;
    ASSERT_NE(server.Port(), 0);
    HttpClient client(server.Port());
    client.SetHost("127.0.0.1");
    // About 15 header lines arrive in this time, each some 20 ms after the last, so a limit that
    // started afresh with each read would not expire.
    client.SetIoTimeout(300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FailureOf([&] { client.Get(kTarget); }), "Read timed out.");
    // A wide margin over 300 ms, to allow for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(client.Connected());
}

} // namespace
