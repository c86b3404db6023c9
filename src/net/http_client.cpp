#include "net/http_client.h"

#include "net/cookie_store.h"

// Boost 1.74's asio.hpp uses std::exchange without including <utility> (fails under C++20).
#include <utility>

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Longest status or header line, its line end not counted.
constexpr std::size_t kMaxLineLength = 16384;
constexpr std::chrono::milliseconds kDefaultIoTimeout {30000};
// A ranking row or a registration answer is a few dozen bytes; this only stops a runaway
// server from filling the memory.
constexpr std::size_t kDefaultMaxBodySize = 4 * 1024 * 1024;

[[noreturn]] void fail(const std::string &message)
{
    throw HttpError(message);
}

std::string describe(const error_code &ec)
{
    if (ec == asio::error::host_not_found)
        return "Host not found.";
    if (ec == asio::error::host_not_found_try_again)
        return "Host not found (temporary failure in name resolution).";
    if (ec == asio::error::connection_refused)
        return "Connection refused.";
    if (ec == asio::error::connection_reset)
        return "Connection reset by peer.";
    std::string text = ec.message();
    if (!text.empty())
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    return text + ".";
}

[[noreturn]] void failSocket(const error_code &ec)
{
    fail("Socket Error # " + std::to_string(ec.value()) + "\r\n" + describe(ec));
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x))
                   == std::tolower(static_cast<unsigned char>(y));
           });
}

bool containsIgnoringCase(std::string_view text, std::string_view word)
{
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [](char x, char y) {
                           return std::tolower(static_cast<unsigned char>(x))
                               == std::tolower(static_cast<unsigned char>(y));
                       })
        != text.end();
}

// "close" among the comma-separated options of a Connection or Proxy-Connection value.
bool saysClose(std::string_view value)
{
    while (true) {
        const std::size_t comma = value.find(',');
        if (equalsIgnoringCase(trim(value.substr(0, comma)), "close"))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

// The second space-separated word of the status line; -1 when it is not a number.
int statusCodeOf(std::string_view statusLine)
{
    const std::size_t start = statusLine.find(' ');
    if (start == std::string_view::npos)
        return -1;
    const std::string_view rest = statusLine.substr(start + 1);
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (word.empty() || word.size() > 9
        || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(std::string(word));
}

// The path part of a request target, which is what cookie paths are matched against.
std::string_view pathOf(std::string_view target)
{
    return target.substr(0, target.find_first_of("?#"));
}

struct Response
{
    std::string statusLine;
    int status = -1;
    std::vector<std::pair<std::string, std::string>> headers; // names as received

    std::optional<std::string_view> header(std::string_view name) const
    {
        for (const auto &[key, value] : headers)
            if (equalsIgnoringCase(key, name))
                return std::string_view(value);
        return std::nullopt;
    }
    bool anyHeaderSaysClose() const
    {
        for (const auto &[key, value] : headers)
            if ((equalsIgnoringCase(key, "Connection")
                 || equalsIgnoringCase(key, "Proxy-Connection"))
                && saysClose(value))
                return true;
        return false;
    }
};

enum class Framing { None, Length, Chunked, UntilClose };

} // namespace

struct HttpClient::Impl
{
    explicit Impl(uint16_t p)
        : port(p)
    {
    }

    // Runs the async operation just started until it completes or the limit passes. Past the
    // limit the socket is closed, which completes the operation with operation_aborted; run()
    // then collects that completion so the context is idle for the next operation.
    // Returns false when the limit passed.
    bool runFor(std::chrono::milliseconds limit)
    {
        io.restart();
        io.run_for(limit);
        if (io.stopped())
            return true;
        error_code ignored;
        socket.close(ignored);
        io.run();
        return false;
    }

    // The time left of the exchange under way. Each exchange, from writing the request to the
    // last byte of the response, gets the I/O limit as a whole: a server that trickles endless
    // header lines, 100 responses or body bytes cannot hold the program longer than that.
    std::chrono::milliseconds timeLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            exchangeDeadline - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds::zero());
    }

    void close()
    {
        error_code ignored;
        socket.close(ignored);
        // Bytes read ahead belong to the old connection.
        buffer.consume(buffer.size());
    }

    void connect(std::chrono::milliseconds limit)
    {
        close();
        if (host.empty())
            failSocket(asio::error::host_not_found);
        // The name lookup is left to the system resolver and its own time limits.
        tcp::resolver resolver(io);
        error_code ec;
        const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
        if (ec)
            failSocket(ec);

        asio::async_connect(
            socket, endpoints,
            [&ec](const error_code &result, const tcp::endpoint &) { ec = result; });
        if (!runFor(limit)) {
            close();
            fail("Connect timed out.");
        }
        if (ec) {
            close();
            failSocket(ec);
        }
    }

    // True while the socket is open and the peer has not closed or reset it. A keep-alive
    // connection that the server dropped while idle reads as closed here, so Get reconnects
    // instead of sending into a dead connection.
    bool connected()
    {
        if (!socket.is_open())
            return false;
        if (buffer.size() > 0)
            return true;
        pollfd pfd {socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            return true; // nothing pending: open and idle
        char byte;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return true;
        close();
        return false;
    }

    void write(const std::string &bytes)
    {
        error_code ec;
        asio::async_write(socket, asio::buffer(bytes),
                          [&ec](const error_code &result, std::size_t) { ec = result; });
        if (!runFor(timeLeft()))
            fail("Write timed out.");
        if (ec)
            failSocket(ec);
    }

    // Reads one line and returns it without its LF and a CR right before it. Returns nullopt
    // when the server closed the connection before the line ended.
    std::optional<std::string> readLine()
    {
        error_code ec;
        std::size_t length = 0;
        asio::async_read_until(socket, buffer, '\n', [&](const error_code &result, std::size_t n) {
            ec = result;
            length = n;
        });
        if (!runFor(timeLeft()))
            fail("Read timed out.");
        if (ec == asio::error::not_found)
            fail("Max line length exceeded.");
        if (ec == asio::error::eof)
            return std::nullopt;
        if (ec)
            failSocket(ec);
        std::string line(asio::buffers_begin(buffer.data()),
                         asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(length));
        buffer.consume(length);
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > kMaxLineLength)
            fail("Max line length exceeded.");
        return line;
    }

    // A failure status is reported by its status line as received; an empty one (status -1 like
    // any line without a number) would leave the error box without a word.
    [[noreturn]] static void failStatus(const Response &response)
    {
        if (response.statusLine.empty())
            fail("Empty status line in the server's response.");
        fail(response.statusLine);
    }

    // Status line and headers up to the empty line; a 100 response is passed over.
    Response readHead(const std::string &target)
    {
        while (true) {
            Response response;
            auto statusLine = readLine();
            if (!statusLine)
                fail("Connection Closed Gracefully.");
            response.statusLine = std::move(*statusLine);
            response.status = statusCodeOf(response.statusLine);
            while (true) {
                auto line = readLine();
                if (!line) {
                    // A failure status is reported as such even when its headers are cut.
                    if (response.status != 100 && (response.status < 200 || response.status > 299))
                        failStatus(response);
                    fail("Connection closed by the server before the end of the response "
                         "headers.");
                }
                if (line->empty())
                    break;
                const std::size_t colon = line->find(':');
                if (colon == std::string::npos)
                    continue; // not a header; nothing to learn from it
                response.headers.emplace_back(
                    line->substr(0, colon),
                    std::string(trim(std::string_view(*line).substr(colon + 1))));
            }
            for (const auto &[name, value] : response.headers) {
                const bool version2 = equalsIgnoringCase(name, "Set-Cookie2");
                if (version2 || equalsIgnoringCase(name, "Set-Cookie"))
                    cookies.receive(value, version2, host, pathOf(target));
            }
            if (response.status != 100)
                return response;
        }
    }

    static Framing framingOf(const Response &response, long long &contentLength)
    {
        if (response.status == 204 || response.status == 304
            || (response.status >= 100 && response.status < 200))
            return Framing::None;
        contentLength = -1;
        if (const auto value = response.header("Content-Length")) {
            const std::string_view text = trim(*value);
            if (!text.empty() && text.size() <= 18
                && std::all_of(text.begin(), text.end(),
                               [](char c) { return c >= '0' && c <= '9'; }))
                contentLength = std::stoll(std::string(text));
            else if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
                         return c >= '0' && c <= '9';
                     }))
                contentLength = std::numeric_limits<long long>::max(); // beyond any cap
        }
        if (contentLength >= 1)
            return Framing::Length;
        if (const auto encoding = response.header("Transfer-Encoding");
            encoding && containsIgnoringCase(*encoding, "chunked"))
            return Framing::Chunked;
        if (contentLength == 0)
            return Framing::None;
        return Framing::UntilClose;
    }

    [[noreturn]] void failTooLarge() const
    {
        fail("The server's response body exceeds the limit of " + std::to_string(maxBody)
             + " bytes.");
    }

    // Appends exactly count bytes of body, taking the bytes already buffered first.
    void readExactly(std::string &body, std::size_t count)
    {
        const std::size_t buffered = std::min(count, buffer.size());
        body.append(asio::buffers_begin(buffer.data()),
                    asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(buffered));
        buffer.consume(buffered);
        count -= buffered;
        if (count == 0)
            return;
        const std::size_t start = body.size();
        body.resize(start + count);
        error_code ec;
        std::size_t got = 0;
        asio::async_read(socket, asio::buffer(body.data() + start, count),
                         [&](const error_code &result, std::size_t n) {
                             ec = result;
                             got = n;
                         });
        if (!runFor(timeLeft()))
            fail("Read timed out.");
        if (ec == asio::error::eof || (!ec && got < count))
            fail("Connection closed by the server before the end of the response body.");
        if (ec)
            failSocket(ec);
    }

    void readUntilClose(std::string &body)
    {
        body.append(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        buffer.consume(buffer.size());
        if (body.size() > maxBody)
            failTooLarge();
        std::array<char, 8192> chunk;
        while (true) {
            error_code ec;
            std::size_t n = 0;
            socket.async_read_some(asio::buffer(chunk),
                                   [&](const error_code &result, std::size_t got) {
                                       ec = result;
                                       n = got;
                                   });
            if (!runFor(timeLeft()))
                fail("Read timed out.");
            body.append(chunk.data(), n);
            if (body.size() > maxBody)
                failTooLarge();
            if (ec == asio::error::eof)
                break;
            if (ec)
                failSocket(ec);
        }
        close();
    }

    void readChunked(std::string &body)
    {
        while (true) {
            const auto sizeLine = readLine();
            if (!sizeLine)
                fail("Connection closed by the server before the end of the response body.");
            // Chunk extensions after ";" carry nothing for us.
            const std::string_view digits =
                trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
            std::size_t size = 0;
            if (digits.empty())
                fail("Invalid chunk size in the server's response.");
            for (const char c : digits) {
                const int value = std::isxdigit(static_cast<unsigned char>(c))
                    ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                   : (std::tolower(c) - 'a' + 10))
                    : -1;
                if (value < 0)
                    fail("Invalid chunk size in the server's response.");
                if (size > (maxBody >> 4))
                    failTooLarge();
                size = size * 16 + static_cast<std::size_t>(value);
            }
            if (size == 0)
                break;
            if (size > maxBody - body.size())
                failTooLarge();
            readExactly(body, size);
            if (!readLine()) // the line end after the chunk's data
                fail("Connection closed by the server before the end of the response body.");
        }
        // Trailer fields, up to the empty line; a server that closes instead ends them too.
        while (true) {
            const auto line = readLine();
            if (!line || line->empty())
                break;
        }
    }

    std::string readBody(const Response &response)
    {
        long long contentLength = -1;
        std::string body;
        switch (framingOf(response, contentLength)) {
        case Framing::None:
            break;
        case Framing::Length:
            if (static_cast<unsigned long long>(contentLength) > maxBody)
                failTooLarge();
            readExactly(body, static_cast<std::size_t>(contentLength));
            break;
        case Framing::Chunked:
            readChunked(body);
            break;
        case Framing::UntilClose:
            readUntilClose(body);
            break;
        }
        return body;
    }

    static bool isFailure(const Response &response)
    {
        // Redirects are never followed: they fail like any status outside 2xx.
        const bool redirect =
            (response.status >= 300 && response.status <= 399 && response.status != 304)
            || response.header("Location").has_value();
        return redirect || response.status < 200 || response.status > 299;
    }

    std::string get(const std::string &target)
    {
        Response response;
        try {
            if (!connected())
                connect(ioTimeout);

            std::string request = "GET " + target + " HTTP/1.1\r\n";
            request += "Host: " + host + "\r\n";
            request += "Accept: text/html, */*\r\n";
            request += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
            if (const std::string cookie = cookies.headerFor(host, pathOf(target)); !cookie.empty())
                request += "Cookie: " + cookie + "\r\n";
            request += "\r\n";
            exchangeDeadline = std::chrono::steady_clock::now() + ioTimeout;
            write(request);

            response = readHead(target);
            if (!isFailure(response)) {
                std::string body = readBody(response);
                finishResponse(response);
                return body;
            }
        } catch (...) {
            // The connection is in an unknown state; the next operation connects afresh.
            close();
            throw;
        }
        discardBody(response);
        failStatus(response);
    }

    // The body of a failure status is read and dropped so that a kept connection starts the
    // next response at its status line; when its end is only the close of the connection, or
    // reading it fails, the connection is closed instead.
    void discardBody(const Response &response)
    {
        long long contentLength = -1;
        const Framing framing = framingOf(response, contentLength);
        // After an informational status other than 100 the connection no longer speaks HTTP.
        if (framing == Framing::UntilClose || (response.status > 100 && response.status < 200)) {
            close();
            return;
        }
        try {
            readBody(response);
        } catch (const HttpError &) {
            close();
            return;
        }
        finishResponse(response);
    }

    // Keep the connection only when it is still open and the server did not ask to close it.
    void finishResponse(const Response &response)
    {
        if (response.anyHeaderSaysClose() || !connected())
            close();
    }

    uint16_t port;
    std::string host;
    std::chrono::milliseconds ioTimeout = kDefaultIoTimeout;
    std::chrono::steady_clock::time_point exchangeDeadline;
    std::size_t maxBody = kDefaultMaxBodySize;
    CookieStore cookies;
    asio::io_context io; // declared before the socket, so that it outlives it
    tcp::socket socket {io};
    // Its max_size bounds one line and its line end, and so read_until's look-ahead.
    asio::streambuf buffer {kMaxLineLength + 2};
};

HttpClient::HttpClient(uint16_t port)
    : m_impl(std::make_unique<Impl>(port))
{
}

HttpClient::~HttpClient() = default;

void HttpClient::SetHost(std::string host)
{
    m_impl->host = std::move(host);
}

const std::string &HttpClient::Host() const
{
    return m_impl->host;
}

void HttpClient::SetPort(uint16_t port)
{
    m_impl->port = port;
}

uint16_t HttpClient::Port() const
{
    return m_impl->port;
}

void HttpClient::Connect(std::chrono::milliseconds timeout)
{
    m_impl->connect(timeout);
}

bool HttpClient::Connected() const
{
    return m_impl->connected();
}

void HttpClient::Disconnect()
{
    m_impl->close();
}

std::string HttpClient::Get(const std::string &target)
{
    return m_impl->get(target);
}

void HttpClient::SetIoTimeout(std::chrono::milliseconds timeout)
{
    m_impl->ioTimeout = timeout;
}

void HttpClient::SetMaxBodySize(std::size_t bytes)
{
    m_impl->maxBody = bytes;
}
