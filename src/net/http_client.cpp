#include "net/http_client.h"

#include "net/cookie_store.h"
#include "net/cp932_text.h"
#include "net/response_reader.h"

// Boost 1.74's asio.hpp uses std::exchange without including <utility> (fails under C++20).
#include <utility>

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <optional>

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::milliseconds kDefaultIoTimeout {30000};

[[noreturn]] void Fail(const std::string &message)
{
    throw HttpError(message);
}

std::string Describe(const error_code &ec)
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

[[noreturn]] void FailSocket(const error_code &ec)
{
    Fail("Socket Error # " + std::to_string(ec.value()) + "\r\n" + Describe(ec));
}

// The Host setting taken apart: the name to resolve, which is also what cookies are kept for,
// and the port when it carries one.
struct HostParts
{
    std::string_view name;
    std::optional<std::string_view> port; // the text after the colon
    bool badPort = false; // something other than ":port" follows "]"
};

// "name:port", "a.b.c.d:port", "[v6-address]:port" and "[v6-address]". Any other host, a bare
// IPv6 literal included (more than one colon), is a name alone.
HostParts SplitHost(std::string_view host)
{
    if (host.starts_with('[')) {
        if (const std::size_t close = host.find(']'); close != std::string_view::npos) {
            const std::string_view rest = host.substr(close + 1);
            const std::string_view name = host.substr(1, close - 1);
            if (rest.empty())
                return {name, std::nullopt};
            if (rest.starts_with(':'))
                return {name, rest.substr(1)};
            return {name, rest, true};
        }
    }
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return {host.substr(0, colon), host.substr(colon + 1)};
    return {host, std::nullopt};
}

// Decimal digits only, 1 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text)
{
    if (text.empty()
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<uint16_t>(value);
}

// The path part of a request target, which is what cookie paths are matched against.
std::string_view PathOf(std::string_view target)
{
    return target.substr(0, target.find_first_of("?#"));
}

} // namespace

// The client reads its responses through the ByteSource side, which bounds every read by what is
// left of the exchange's time limit.
struct HttpClient::Impl final : ByteSource
{
    explicit Impl(uint16_t p)
        : port(p)
    {
    }

    // Runs the async operation just started until it completes or the limit passes. Past the
    // limit the socket is closed, which completes the operation with operation_aborted; run()
    // then collects that completion so the context is idle for the next operation.
    // Returns false when the limit passed.
    bool RunFor(std::chrono::milliseconds limit)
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
    std::chrono::milliseconds TimeLeft() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            exchangeDeadline - std::chrono::steady_clock::now());
        return std::max(left, std::chrono::milliseconds::zero());
    }

    void Close()
    {
        error_code ignored;
        socket.close(ignored);
        reader.DropBuffered();
    }

    void Connect(std::chrono::milliseconds limit)
    {
        Close();
        const HostParts parts = SplitHost(host);
        uint16_t connectPort = port;
        if (parts.port) {
            const auto parsed = ParsePort(*parts.port);
            if (!parsed || parts.badPort)
                Fail("Invalid port in host \"" + Cp932ToUtf8Lenient(host) + "\".");
            connectPort = *parsed;
        }
        if (parts.name.empty())
            FailSocket(asio::error::host_not_found);
        // The name lookup is left to the system resolver and its own time limits.
        tcp::resolver resolver(io);
        error_code ec;
        const auto endpoints = resolver.resolve(parts.name, std::to_string(connectPort), ec);
        if (ec)
            FailSocket(ec);

        asio::async_connect(
            socket, endpoints,
            [&ec](const error_code &result, const tcp::endpoint &) { ec = result; });
        if (!RunFor(limit)) {
            Close();
            Fail("Connect timed out.");
        }
        if (ec) {
            Close();
            FailSocket(ec);
        }
    }

    // True while the socket is open and the peer has not closed or reset it. A keep-alive
    // connection that the server dropped while idle reads as closed here, so Get reconnects
    // instead of sending into a dead connection.
    bool Connected()
    {
        if (!socket.is_open())
            return false;
        if (reader.HasBuffered())
            return true;
        pollfd pfd {socket.native_handle(), POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            return true; // nothing pending: open and idle
        char byte;
        const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return true;
        Close();
        return false;
    }

    void Write(const std::string &bytes)
    {
        error_code ec;
        asio::async_write(socket, asio::buffer(bytes),
                          [&ec](const error_code &result, std::size_t) { ec = result; });
        if (!RunFor(TimeLeft()))
            Fail("Write timed out.");
        if (ec)
            FailSocket(ec);
    }

    std::size_t ReadSome(char *data, std::size_t size) override
    {
        error_code ec;
        std::size_t got = 0;
        socket.async_read_some(asio::buffer(data, size),
                               [&](const error_code &result, std::size_t n) {
                                   ec = result;
                                   got = n;
                               });
        if (!RunFor(TimeLeft()))
            Fail("Read timed out.");
        if (ec == asio::error::eof)
            return 0;
        if (ec)
            FailSocket(ec);
        return got;
    }

    std::string Get(const std::string &target)
    {
        ResponseHead response;
        try {
            if (!Connected())
                Connect(ioTimeout);

            // The header repeats the setting as written, port and brackets included, as
            // HTTP/1.1 asks for a port other than 80.
            std::string request = "GET " + target + " HTTP/1.1\r\n";
            request += "Host: " + host + "\r\n";
            request += "Accept: text/html, */*\r\n";
            request += "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n";
            // Cookies are kept for the host name alone: they do not tell ports apart.
            const std::string_view name = SplitHost(host).name;
            if (const std::string cookie = cookies.HeaderFor(name, PathOf(target)); !cookie.empty())
                request += "Cookie: " + cookie + "\r\n";
            request += "\r\n";
            exchangeDeadline = std::chrono::steady_clock::now() + ioTimeout;
            Write(request);

            response = reader.ReadHead(cookies, name, PathOf(target));
            if (!response.IsFailure()) {
                std::string body = reader.ReadBody(response);
                // Such a body ends only where the connection does.
                if (response.Framing() == BodyFraming::UntilClose)
                    Close();
                FinishResponse(response);
                return body;
            }
        } catch (...) {
            // The connection is in an unknown state; the next operation connects afresh.
            Close();
            throw;
        }
        DiscardBody(response);
        FailStatus(response);
    }

    // The body of a failure status is read and dropped so that a kept connection starts the
    // next response at its status line; when its end is only the close of the connection, or
    // reading it fails, the connection is closed instead.
    void DiscardBody(const ResponseHead &response)
    {
        // After an informational status other than 100 the connection no longer speaks HTTP.
        if (response.Framing() == BodyFraming::UntilClose
            || (response.status > 100 && response.status < 200)) {
            Close();
            return;
        }
        try {
            reader.ReadBody(response);
        } catch (const HttpError &) {
            Close();
            return;
        }
        FinishResponse(response);
    }

    // Keep the connection only when it is still open and the server did not ask to close it.
    void FinishResponse(const ResponseHead &response)
    {
        if (response.SaysClose() || !Connected())
            Close();
    }

    uint16_t port;
    std::string host;
    std::chrono::milliseconds ioTimeout = kDefaultIoTimeout;
    std::chrono::steady_clock::time_point exchangeDeadline;
    CookieStore cookies;
    asio::io_context io; // declared before the socket, so that it outlives it
    tcp::socket socket {io};
    ResponseReader reader {*this};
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
    m_impl->Connect(timeout);
}

bool HttpClient::Connected() const
{
    return m_impl->Connected();
}

void HttpClient::Disconnect()
{
    m_impl->Close();
}

std::string HttpClient::Get(const std::string &target)
{
    return m_impl->Get(target);
}

void HttpClient::SetIoTimeout(std::chrono::milliseconds timeout)
{
    m_impl->ioTimeout = timeout;
}

void HttpClient::SetMaxBodySize(std::size_t bytes)
{
    m_impl->reader.SetMaxBodySize(bytes);
}
