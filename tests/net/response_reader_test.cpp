/*
 * Tests the parsing of HTTP responses without a socket: in-memory byte sources stand behind the
 * reader and end in either a close or a reset. A response is read in two steps, ReadHead and then
 * ReadBody, because the head decides how the body is framed; head and body must go through the
 * same reader, which may already have buffered bytes beyond the head. The body and failure tables
 * run each case at several read sizes, so a result may not depend on how the bytes were split. The
 * remaining tests look at the head alone, at cookies, or at what a failure hands to the caller.
 */
#include "net/cookie_store.h"
#include "net/http_error.h"
#include "net/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

// Hands out a fixed byte string at most `step` bytes a read, so that every case also meets its
// lines, sizes and bodies split at odd places; then reports the close of the connection.
class StringSource final : public ByteSource
{
public:
    StringSource(std::string bytes, std::size_t step)
        : m_bytes(std::move(bytes))
        , m_step(step)
    {
    }
    std::size_t ReadSome(char *data, std::size_t size) override
    {
        // The smallest of the caller's room, the step and what is left. Seven bytes with a step of
        // 3 come out as 3, 3, 1 and then 0, and that 0 is how the reader learns of the close. As
        // m_at never passes the size, the subtraction cannot wrap.
        const std::size_t n = std::min({size, m_step, m_bytes.size() - m_at});
        std::copy_n(m_bytes.data() + m_at, n, data);
        m_at += n;
        return n;
    }

private:
    std::string m_bytes;
    std::size_t m_step;
    std::size_t m_at = 0;
};

// Whole reads, single bytes, and a step that splits CR from LF and "\r\n\r\n" in two.
constexpr std::size_t kSteps[] = {std::string::npos, 1, 3, 7};
// The text in kTooLarge names this number, so the two have to change together.
constexpr std::size_t kCap = 16;

std::string ReadResponse(ResponseReader &reader)
{
    // A new store for each response, so cookies cannot carry over between cases; the host and path
    // passed below serve only to store them.
    CookieStore cookies;
    const ResponseHead head = reader.ReadHead(cookies, "h", "/");
    return reader.ReadBody(head);
}

std::string FailureOf(const std::function<void()> &operation)
{
    try {
        operation();
    } catch (const HttpError &error) {
        return error.what();
    }
    return "(no failure)";
}

// Its 4-byte body fits under kCap, so it can follow any case on the same reader.
const std::string kNext = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext";

struct BodyCase
{
    const char *name;
    std::string bytes;
    std::string expected;
    bool endsTheStream = false; // nothing can follow on the same connection
};

void PrintTo(const BodyCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReaderBody : public testing::TestWithParam<BodyCase>
{
};

// The body comes out unchanged, and the reader stops at its last byte: a response sent right
// behind it on the same connection is read intact.
TEST_P(ReaderBody, ReadsTheBodyAndStopsAtItsEnd)
{
    const BodyCase &c = GetParam();
    for (const std::size_t step : kSteps) {
        SCOPED_TRACE(step);
        // Nothing is appended to a body that runs until the close, as it would be taken for more
        // body. With an unlimited step, kNext may already sit in the reader's buffer when the
        // first body ends, and the second read must then start from there.
        StringSource source(c.endsTheStream ? c.bytes : c.bytes + kNext, step);
        ResponseReader reader(source);
        reader.SetMaxBodySize(kCap);
        EXPECT_EQ(ReadResponse(reader), c.expected);
        if (!c.endsTheStream) {
            EXPECT_EQ(ReadResponse(reader), "next");
        }
        // Nothing may be left over, not even the torn trailer line of a chunked body cut off by
        // the close.
        EXPECT_FALSE(reader.HasBuffered());
    }
}

// "X: " is 3 bytes, so 16384 - 3 more reach the line limit exactly; the line end is not counted,
// whether CRLF or a bare LF. The chunk size " a " with its blanks is hexadecimal for 10. A
// Content-Length above 0 wins over chunked, but a length of 0 gives way to it. A 204 has no body
// even with a length of 9, or 9 bytes of the next response would be lost.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderBody,
    testing::Values(
        BodyCase {"Length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
        BodyCase {"LengthAtTheCap",
                  "HTTP/1.1 200 OK\r\ncontent-length:  16 \r\n\r\n" + std::string(16, 'x'),
                  std::string(16, 'x')},
        BodyCase {"LengthZero", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
        BodyCase {"NoContentReadsNoBody", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
                  ""},
        BodyCase {"BytesUnchanged",
                  "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n"
                      + std::string("\x95\x5C\t\0 \r\n\xFF", 8),
                  std::string("\x95\x5C\t\0 \r\n\xFF", 8)},
        // Upper- and lower-case hex, blanks around the size, extensions and a trailer field.
        BodyCase {"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n"
                  "5;name=\"v;x\"\r\nhello\r\n a \t\r\n0123456789\r\n0\r\nX-Trailer: t\r\n\r\n",
                  "hello0123456789"},
        BodyCase {"ChunkExtensionWithoutValue",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;;=\r\nok\r\n0;x\r\n\r\n",
                  "ok"},
        BodyCase {"LengthBeforeChunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
                  "abc"},
        BodyCase {"ChunkedWhenLengthIsZero",
                  "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "1\r\nz\r\n0\r\n\r\n",
                  "z"},
        BodyCase {"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", "hi"},
        BodyCase {
            "ContinuePassedOver",
            "HTTP/1.1 100 Continue\r\nX: y\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi",
            "hi"},
        BodyCase {"HeaderLineAtTheLimit",
                  "HTTP/1.1 200 OK\r\nX: " + std::string(16384 - 3, 'x')
                      + "\r\nContent-Length: 2\r\n\r\nok",
                  "ok"},
        BodyCase {"HeaderLineAtTheLimitWithBareLineFeed",
                  "HTTP/1.1 200 OK\nX: " + std::string(16384 - 3, 'x')
                      + "\nContent-Length: 2\n\nok",
                  "ok"},
        BodyCase {"LineWithoutColonIgnored",
                  "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 1\r\n\r\n1", "1"},
        BodyCase {"UntilClose", "HTTP/1.1 200 OK\r\n\r\nto the end", "to the end", true},
        BodyCase {"UntilCloseAtTheCap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(16, 'y'),
                  std::string(16, 'y'), true},
        // A server that closes instead of ending the trailer has still sent the whole body.
        BodyCase {"ChunkedClosedInTheTrailer",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nq\r\n0\r\nX-T", "q",
                  true}),
    [](const testing::TestParamInfo<BodyCase> &tested) { return tested.param.name; });

struct FailureCase
{
    const char *name;
    std::string bytes;
    std::string message;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.name;
}

class ReaderFailure : public testing::TestWithParam<FailureCase>
{
};

TEST_P(ReaderFailure, FailsWithItsMessage)
{
    for (const std::size_t step : kSteps) {
        SCOPED_TRACE(step);
        StringSource source(GetParam().bytes, step);
        ResponseReader reader(source);
        reader.SetMaxBodySize(kCap);
        // The message must be the same for each step, so an error may not depend on where a read
        // happened to end.
        EXPECT_EQ(FailureOf([&] { ReadResponse(reader); }), GetParam().message);
    }
}

const std::string kClosedInBody =
    "Connection closed by the server before the end of the response body.";
const std::string kTooLarge = "The server's response body exceeds the limit of 16 bytes.";
const std::string kLineTooLong = "Max line length exceeded.";
const std::string kBadChunkSize = "Invalid chunk size in the server's response.";

// "X: " with 16384 - 2 more bytes makes 16385, one over the line limit. A chunk size that is
// empty, signed, prefixed with 0x or not hexadecimal is invalid, whereas forty F digits are a
// well-formed number that is merely too large and so get the cap message. A close before the
// status line is complete has its own text; after a failure status the status line is reported
// instead, converted from CP932 to UTF-8 with U+FFFD for the invalid byte.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderFailure,
    testing::Values(
        FailureCase {"HeaderLineTooLong",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(16384 - 2, 'x')
                         + "\r\nContent-Length: 2\r\n\r\nok",
                     kLineTooLong},
        FailureCase {"HeaderLineTooLongWithBareLineFeed",
                     "HTTP/1.1 200 OK\nX: " + std::string(16384 - 2, 'x') + "\n\n", kLineTooLong},
        // Never ended at all: the reader must give up without waiting for the close.
        FailureCase {"StatusLineWithoutEnd", "HTTP/1.1 200 " + std::string(20000, 'O'),
                     kLineTooLong},
        FailureCase {"ChunkSizeLineTooLong",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;"
                         + std::string(16384, 'e') + "\r\na\r\n0\r\n\r\n",
                     kLineTooLong},
        FailureCase {"ChunkSizeNotHex",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", kBadChunkSize},
        FailureCase {"ChunkSizeWithPrefix",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n",
                     kBadChunkSize},
        FailureCase {"ChunkSizeEmpty",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n;ext\r\n",
                     kBadChunkSize},
        FailureCase {"ChunkSizeNegative",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-1\r\n", kBadChunkSize},
        FailureCase {"ChunkSizeBeyondAnyNumber",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, 'F')
                         + "\r\n",
                     kTooLarge},
        FailureCase {"ChunksOverTheCap",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n",
                     kTooLarge},
        FailureCase {"LengthOverTheCap",
                     "HTTP/1.1 200 OK\r\nContent-Length: 17\r\n\r\n" + std::string(17, 'x'),
                     kTooLarge},
        FailureCase {"LengthBeyondAnyNumber",
                     "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", kTooLarge},
        FailureCase {"UntilCloseOverTheCap", "HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'),
                     kTooLarge},
        FailureCase {"ClosedBeforeAnything", "", "Connection Closed Gracefully."},
        FailureCase {"ClosedInTheStatusLine", "HTTP/1.1 20", "Connection Closed Gracefully."},
        FailureCase {"ClosedInTheHeaders", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
                     "Connection closed by the server before the end of the response headers."},
        FailureCase {"ClosedInTheHeadersOfAFailure", "HTTP/1.1 404 Not Found\r\nContent-",
                     "HTTP/1.1 404 Not Found"},
        FailureCase {"ClosedInTheHeadersOfACp932Failure", "HTTP/1.1 404 \x96\xBC\xA0\r\nX",
                     "HTTP/1.1 404 名\uFFFD"},
        FailureCase {"ClosedInTheHeadersOfAnEmptyStatus", "\r\nX: 1\r\n",
                     "Empty status line in the server's response."},
        FailureCase {"ClosedInTheBody", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                     kClosedInBody},
        FailureCase {"ClosedInAChunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nabc",
                     kClosedInBody},
        FailureCase {"ClosedBeforeAChunkSize",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
                     kClosedInBody}),
    [](const testing::TestParamInfo<FailureCase> &tested) { return tested.param.name; });

// Hands out bytes like StringSource, then fails as a reset connection does.
class ResetSource final : public ByteSource
{
public:
    explicit ResetSource(std::string bytes)
        : m_bytes(std::move(bytes))
    {
    }
    std::size_t ReadSome(char *data, std::size_t size) override
    {
        // Checked before copying, so all bytes are delivered first and only the read after them
        // throws. StringSource returns 0 at that point, which means an orderly close.
        if (m_at == m_bytes.size())
            throw HttpError("reset");
        const std::size_t n = std::min(size, m_bytes.size() - m_at);
        std::copy_n(m_bytes.data() + m_at, n, data);
        m_at += n;
        return n;
    }

private:
    std::string m_bytes;
    std::size_t m_at = 0;
};

// A failure while the body is read carries the body bytes that had arrived, and no more: a
// caller may act on a whole answer that a failure followed. A failure before the body carries
// none.
TEST(ResponseReader, AFailureInTheBodyCarriesWhatArrived)
{
    // The partial body is the decoded one: in the chunked case "OK" and "." arrive in two chunks
    // and come out as "OK.", without sizes or line ends. A reset right after the blank line leaves
    // it empty.
    const struct
    {
        std::string bytes;
        bool reset; // fails with a reset after the bytes, else with a close
        std::string partial;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nOK.", true, "OK."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK.", false, "OK."},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nOK.", true, "OK."},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nOK\r\n1\r\n.", true, "OK."},
        // Over the cap by the bytes of the read that crossed it.
        {"HTTP/1.1 200 OK\r\n\r\n" + std::string(17, 'x'), false, std::string(17, 'x')},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", true, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        // Both sources are built for each case and only one is read. With a step of 1, the read
        // that crosses the cap of 16 brings just the 17th byte.
        StringSource closing(c.bytes, 1);
        ResetSource resetting(c.bytes);
        // The cast gives both arms the common type ByteSource, so the expression refers to one of
        // the two objects themselves rather than to a copy.
        ResponseReader reader(c.reset ? static_cast<ByteSource &>(resetting) : closing);
        reader.SetMaxBodySize(kCap);
        try {
            ReadResponse(reader);
            ADD_FAILURE() << "no failure";
        } catch (const HttpError &error) {
            EXPECT_EQ(error.PartialBody(), c.partial);
        }
    }
}

struct StatusCase
{
    std::string statusLine;
    // Each header brings its own CRLF; the test adds the blank line that ends the head.
    std::string headers;
    int status;
    bool failure;
    BodyFraming framing;
};

class ReaderStatus : public testing::TestWithParam<StatusCase>
{
};

// The status code is the second space-separated word; what counts as a failure and how the
// body is framed follow from it and the headers.
TEST_P(ReaderStatus, ReadsStatusFailureAndFraming)
{
    const StatusCase &c = GetParam();
    // There are no body bytes, whatever a Content-Length says, because only the head is read here.
    StringSource source(c.statusLine + "\r\n" + c.headers + "\r\n", std::string::npos);
    ResponseReader reader(source);
    CookieStore cookies;
    const ResponseHead head = reader.ReadHead(cookies, "h", "/");
    EXPECT_EQ(head.statusLine, c.statusLine);
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(head.IsFailure(), c.failure);
    EXPECT_EQ(head.Framing(), c.framing);
}

// A status of -1 stands for no usable number and counts as a failure. Two spaces make the second
// word empty, "20x" is not cut down to 20, and 2000000000 is refused although it fits a 32-bit
// int. A Location header turns even a 200 into a failure. 101, 204 and 304 have no body whatever
// the headers say, and a length of 0 is framed as None too.
INSTANTIATE_TEST_SUITE_P(
    Table, ReaderStatus,
    testing::Values(
        StatusCase {"HTTP/1.1 200 OK", "", 200, false, BodyFraming::UntilClose},
        StatusCase {"HTTP/1.1 299", "Content-Length: 1\r\n", 299, false, BodyFraming::Length},
        StatusCase {"HTTP/1.1 204 No Content", "", 204, false, BodyFraming::None},
        StatusCase {"HTTP/1.1 200 OK", "Location: /x\r\n", 200, true, BodyFraming::UntilClose},
        StatusCase {"HTTP/1.1 302 Found", "Content-Length: 0\r\n", 302, true, BodyFraming::None},
        StatusCase {"HTTP/1.1 304 Not Modified", "Content-Length: 5\r\n", 304, true,
                    BodyFraming::None},
        StatusCase {"HTTP/1.1 101 Switching", "", 101, true, BodyFraming::None},
        StatusCase {"HTTP/1.1 404 Not Found", "Transfer-Encoding: chunked\r\n", 404, true,
                    BodyFraming::Chunked},
        StatusCase {"HTTP/1.1 OK", "", -1, true, BodyFraming::UntilClose},
        StatusCase {"HTTP/1.1  200 OK", "", -1, true, BodyFraming::UntilClose},
        StatusCase {"HTTP/1.1 2000000000", "", -1, true, BodyFraming::UntilClose},
        StatusCase {"HTTP/1.1 20x OK", "", -1, true, BodyFraming::UntilClose},
        StatusCase {"garbage", "", -1, true, BodyFraming::UntilClose},
        StatusCase {"", "", -1, true, BodyFraming::UntilClose}));

TEST(ResponseReader, ConnectionHeadersSayCloseOnlyWithTheWholeWord)
{
    const auto saysClose = [](const std::string &headers) {
        StringSource source("HTTP/1.1 200 OK\r\n" + headers + "\r\n", std::string::npos);
        ResponseReader reader(source);
        CookieStore cookies;
        return reader.ReadHead(cookies, "h", "/").SaysClose();
    };
    EXPECT_TRUE(saysClose("Connection: close\r\n"));
    // The value is a comma-separated list, compared without regard to case or surrounding blanks.
    EXPECT_TRUE(saysClose("proxy-connection: keep-alive,  CLOSE \r\n"));
    // Repeated Connection headers all count, so a later close is not hidden by an earlier
    // keep-alive.
    EXPECT_TRUE(saysClose("Connection: keep-alive\r\nConnection: Upgrade, close\r\n"));
    EXPECT_FALSE(saysClose("Connection: closed\r\n"));
    EXPECT_FALSE(saysClose("Connection: keep-alive\r\nX-Connection: close\r\n"));
    EXPECT_FALSE(saysClose(""));
}

// Cookies of every response read, the passed-over 100 and a failure status included, go into
// the store as set for the request's host and path.
TEST(ResponseReader, StoresTheCookiesOfEveryResponse)
{
    StringSource source("HTTP/1.1 100 Continue\r\nSet-Cookie: a=1\r\n\r\n"
                        "HTTP/1.1 500 Oops\r\nset-cookie: b=2; Path=/\r\n"
                        "Set-Cookie2: c=3; Version=1, d=4; Version=1\r\n\r\n",
                        5);
    ResponseReader reader(source);
    CookieStore cookies;
    // The 100 is passed over within this one call, so the head returned is that of the 500.
    EXPECT_EQ(reader.ReadHead(cookies, "rank.example", "/hakodrop_ranking/x.php").status, 500);
    // Cookies without a Path get the directory of the request's path, /hakodrop_ranking, and so
    // match y.php there but not "/". They come before b because the longer path goes first,
    // although b arrived before c and d.
    EXPECT_EQ(cookies.HeaderFor("rank.example", "/hakodrop_ranking/y.php"), "a=1; c=3; d=4; b=2");
    EXPECT_EQ(cookies.HeaderFor("rank.example", "/"), "b=2");
    EXPECT_EQ(cookies.HeaderFor("other.example", "/hakodrop_ranking/y.php"), "");
}

TEST(ResponseReader, DroppingTheBufferForgetsBytesReadAhead)
{
    // The step exceeds the whole string, so a single read can fetch it all. The body is just "x",
    // and the ten bytes "HTTP/1.1 2" stay behind in the reader's buffer.
    StringSource source("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 2", 1000);
    ResponseReader reader(source);
    EXPECT_EQ(ReadResponse(reader), "x");
    EXPECT_TRUE(reader.HasBuffered());
    reader.DropBuffered();
    EXPECT_FALSE(reader.HasBuffered());
    // The source is used up as well, so the next response meets the close before any status line.
    EXPECT_EQ(FailureOf([&] { ReadResponse(reader); }), "Connection Closed Gracefully.");
}

} // namespace
