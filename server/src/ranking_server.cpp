#include "ranking_server.h"

#include "ranking_page.h"
#include "rate_limiter.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char *kCp932Text = "text/plain; charset=Windows-31J";

struct Shared
{
    RankingService *service = nullptr;
    RateLimiter limiter;
    net::thread_pool pages {2}; // the page reads the database; rows never wait behind it
    std::chrono::seconds idleTimeout;

    Shared(unsigned perMinute, std::chrono::seconds idle)
        : limiter(perMinute)
        , idleTimeout(idle)
    {
    }
};

class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, Shared &shared)
        : m_stream(std::move(socket))
        , m_shared(shared)
    {
        beast::error_code ec;
        const auto remote = m_stream.socket().remote_endpoint(ec);
        m_address = ec ? std::string("unknown") : remote.address().to_string();
    }

    void Start()
    {
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&Session::Read, shared_from_this()));
    }

private:
    void Read()
    {
        m_head = m_http10 = false;
        m_parser.emplace();
        m_parser->header_limit(kMaxHeadBytes);
        m_parser->body_limit(0);
        m_stream.expires_after(m_shared.idleTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::end_of_stream || ec == beast::error::timeout
            || ec == net::error::connection_reset || ec == net::error::eof)
            return Close();
        if (ec == http::error::header_limit)
            return Send(Plain(431, "Request header too large", {}, false));
        if (ec == http::error::body_limit || ec == http::error::unexpected_body)
            return Send(Plain(413, "A request body is not accepted", {}, false));
        if (ec)
            return Send(Plain(400, "Malformed request", {}, false));
        Handle(m_parser->get());
    }

    // An answer before it is written out.
    struct Reply
    {
        unsigned status;
        std::string_view reason;
        std::string body;
        bool keepAlive;
        const char *type = kCp932Text;
        const char *extraHeader = nullptr; // a whole "Name: value" line without its line end
    };

    static Reply Plain(unsigned status, std::string_view reason, std::string body, bool keepAlive,
                       const char *type = kCp932Text)
    {
        return Reply {status, reason, std::move(body), keepAlive, type};
    }

    void Handle(const http::request<http::empty_body> &req)
    {
        const bool keepAlive = req.keep_alive();
        m_head = req.method() == http::verb::head;
        m_http10 = req.version() == 10;
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto reply = Plain(405, "Only GET is served", {}, keepAlive);
            reply.extraHeader = "Allow: GET, HEAD";
            return Send(std::move(reply));
        }
        const std::string_view target(req.target().data(), req.target().size());
        if (target.size() > kMaxTargetBytes)
            return Send(Plain(414, "Request line too long", {}, false));
        const std::size_t question = target.find('?');
        const std::string_view path = target.substr(0, question);
        const std::string_view query =
            question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

        if (path == "/" || path == kRankingDirectory) { // people who type the bare address
            auto reply = Plain(302, "Found", {}, keepAlive);
            reply.extraHeader = "Location: /hakodrop_ranking/list_ranking.php";
            return Send(std::move(reply));
        }
        if (path.substr(0, kRankingDirectory.size()) != kRankingDirectory)
            return Send(Plain(404, "Not Found", {}, keepAlive));
        const std::string_view script = path.substr(kRankingDirectory.size());
        if (script == kRowScript)
            return Row(query, keepAlive);
        if (script == kRegisterScript)
            return Register(query, keepAlive);
        if (script == kPageScript)
            return Page(query, keepAlive);
        return Send(Plain(404, "Not Found", {}, keepAlive));
    }

    void Row(std::string_view query, bool keepAlive)
    {
        const auto index = ParseRowQuery(query);
        if (!index.value)
            return Send(Plain(index.rejection.status, index.rejection.reason, {}, keepAlive));
        Send(Plain(200, "OK", m_shared.service->RowBody(*index.value), keepAlive));
    }

    void Register(std::string_view query, bool keepAlive)
    {
        if (m_head) { // a HEAD must not change anything
            auto reply = Plain(405, "Registrations need GET", {}, keepAlive);
            reply.extraHeader = "Allow: GET";
            return Send(std::move(reply));
        }
        auto registration = ParseRegistrationQuery(query);
        if (!registration.value)
            return Send(
                Plain(registration.rejection.status, registration.rejection.reason, {}, keepAlive));
        if (!m_shared.limiter.Allow(m_address))
            return Send(Plain(429, "Too many registrations from this address, try again later", {},
                              keepAlive));
        // The writer calls back once the row is durable; the answer goes out on this
        // connection's own strand.
        m_shared.service->Register(
            std::move(*registration.value), [self = shared_from_this(), keepAlive](bool stored) {
                net::post(self->m_stream.get_executor(), [self, keepAlive, stored] {
                    self->Send(stored ? Plain(200, "OK", "OK.", keepAlive)
                                      : Plain(503,
                                              "The ranking could not be stored, try again "
                                              "later",
                                              {}, keepAlive));
                });
            });
    }

    void Page(std::string_view query, bool keepAlive)
    {
        const auto page = ParsePageQuery(query);
        if (!page.value)
            return Send(Plain(page.rejection.status, page.rejection.reason, {}, keepAlive));
        net::post(m_shared.pages, [self = shared_from_this(), number = *page.value, keepAlive] {
            Reply res;
            try {
                const RankingSlice slice = self->m_shared.service->Slice(
                    static_cast<int64_t>(number - 1) * kPageSize, kPageSize);
                res = Plain(200, "OK", RenderRankingPage(slice, number), keepAlive,
                            "text/html; charset=utf-8");
            } catch (const std::exception &e) {
                std::cerr << "hakodrop-ranking-server: the ranking page failed: " << e.what()
                          << std::endl;
                res = Plain(503, "The ranking cannot be read now, try again later", {}, keepAlive);
            }
            net::post(self->m_stream.get_executor(),
                      [self, res = std::move(res)]() mutable { self->Send(std::move(res)); });
        });
    }

    // The head is written by hand: for answers this small, Beast's general serializer costs
    // more than everything else a row needs.
    void Send(Reply reply)
    {
        m_keepAlive = reply.keepAlive;
        m_out.clear();
        m_out += "HTTP/1.1 ";
        m_out += std::to_string(reply.status);
        m_out += ' ';
        m_out += reply.reason;
        m_out += "\r\nContent-Type: ";
        m_out += reply.type;
        m_out += "\r\nCache-Control: no-store\r\nContent-Length: ";
        m_out += std::to_string(reply.body.size());
        if (reply.extraHeader) {
            m_out += "\r\n";
            m_out += reply.extraHeader;
        }
        if (!m_keepAlive)
            m_out += "\r\nConnection: close";
        else if (m_http10)
            m_out += "\r\nConnection: keep-alive";
        m_out += "\r\n\r\n";
        if (!m_head) // HEAD: the length of the GET answer, no body
            m_out += reply.body;
        m_stream.expires_after(m_shared.idleTimeout);
        net::async_write(m_stream, net::buffer(m_out),
                         beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code ec, std::size_t)
    {
        if (ec || !m_keepAlive)
            return Close();
        Read();
    }

    void Close()
    {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::empty_body>> m_parser;
    std::string m_out;
    bool m_head = false;
    bool m_http10 = false;
    bool m_keepAlive = true;
    Shared &m_shared;
    std::string m_address;
};

} // namespace

struct RankingServer::Impl
{
    Options options;
    unsigned threadCount;
    uint16_t port = 0;
    net::io_context ioc;
    tcp::acceptor acceptor;
    std::unique_ptr<RankingService> service;
    Shared shared;
    std::vector<std::thread> threads;

    Impl(const StorageOpener &openStorage, Options o)
        : options(std::move(o))
        , threadCount(options.threads ? options.threads
                                      : std::max(1u, std::thread::hardware_concurrency()))
        , ioc(static_cast<int>(threadCount))
        , acceptor(net::make_strand(ioc))
        , shared(options.registrationsPerMinute, options.idleTimeout)
    {
        beast::error_code ec;
        const auto address = net::ip::make_address(options.address, ec);
        if (ec)
            throw ServerError("\"" + options.address + "\" is not an IP address");
        const tcp::endpoint endpoint(address, options.port);
        const std::string where = (address.is_v6() ? "[" + options.address + "]" : options.address)
            + ":" + std::to_string(options.port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec)
            throw ServerError("cannot listen on " + where + ": " + ec.message());
        port = acceptor.local_endpoint().port();
        service = std::make_unique<RankingService>(openStorage(), options.service);
        shared.service = service.get();
    }

    void Accept()
    {
        acceptor.async_accept(net::make_strand(ioc),
                              [this](beast::error_code ec, tcp::socket socket) {
                                  if (ec == net::error::operation_aborted)
                                      return;
                                  if (!ec) {
                                      socket.set_option(tcp::no_delay(true), ec);
                                      std::make_shared<Session>(std::move(socket), shared)->Start();
                                  }
                                  Accept();
                              });
    }

    void StartThreads(unsigned count)
    {
        Accept();
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back([this] { ioc.run(); });
    }

    void Stop()
    {
        net::post(acceptor.get_executor(), [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
        });
        ioc.stop();
        for (std::thread &t : threads)
            if (t.joinable())
                t.join();
        threads.clear();
    }
};

RankingServer::RankingServer(const StorageOpener &openStorage, Options options)
    : m_impl(std::make_unique<Impl>(openStorage, std::move(options)))
{
}

RankingServer::~RankingServer()
{
    m_impl->Stop();
    m_impl->shared.pages.join();
    // Queued registrations are written; their answers go to the stopped context and are dropped.
    m_impl->service.reset();
}

uint16_t RankingServer::port() const
{
    return m_impl->port;
}

RankingService &RankingServer::service()
{
    return *m_impl->service;
}

void RankingServer::Start()
{
    m_impl->StartThreads(m_impl->threadCount);
}

void RankingServer::Run()
{
    net::signal_set signals(m_impl->ioc, SIGINT, SIGTERM);
    signals.async_wait([this](beast::error_code, int) { m_impl->ioc.stop(); });
    m_impl->StartThreads(m_impl->threadCount - 1);
    m_impl->ioc.run();
    m_impl->Stop();
}

void RankingServer::Stop()
{
    m_impl->Stop();
}
