/*
 * Accepts TCP connections and serves HTTP on a set of threads that share one io_context. Each
 * connection is a Session on its own strand, going round from Read to OnRead, Send, OnWrite and
 * back to Read, so it handles one request at a time and its buffers have one user. Answers that
 * the router gives later are posted back to that strand. At the end the threads stop first, then
 * the page tasks finish, and the service goes last, while the io_context still exists.
 */
#include "ranking_server.h"

#include "ranking_router.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The longest request head accepted.
constexpr std::size_t kMaxHeadBytes = 8192;

// One connection: reads requests, hands each to the router and writes its answers in order.
class Session : public std::enable_shared_from_this<Session>
{
public:
    // The address is taken now, because it can no longer be asked for once the peer has gone.
    // Connections where that already fails share the name "unknown", and with it one allowance of
    // registrations.
    Session(tcp::socket socket, RankingRouter &router, std::chrono::seconds idleTimeout)
        : m_stream(std::move(socket))
        , m_router(router)
        , m_idleTimeout(idleTimeout)
    {
        beast::error_code ec;
        const auto remote = m_stream.socket().remote_endpoint(ec);
        m_address = ec ? std::string("unknown") : remote.address().to_string();
    }

    // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
    // the session. dispatch makes the first Read run on the connection's strand.
    void Start()
    {
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&Session::Read, shared_from_this()));
    }

private:
    void Read()
    {
        // A parser reads one message only, so each request gets a new one. m_buffer is kept, since
        // it may already hold the start of the next request.
        m_parser.emplace();
        m_parser->header_limit(kMaxHeadBytes);
        m_parser->body_limit(0);
        m_stream.expires_after(m_idleTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t)
    {
        // The peer has gone or stayed idle too long, so nobody is left to answer; the other errors
        // get a refusal.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout
            || ec == net::error::connection_reset || ec == net::error::eof)
            return Close();
        if (ec == http::error::header_limit)
            return Send(Refusal(431, "Request header too large"));
        if (ec == http::error::body_limit || ec == http::error::unexpected_body)
            return Send(Refusal(413, "A request body is not accepted"));
        if (ec)
            return Send(Refusal(400, "Malformed request"));
        // An answer that comes later goes out on this connection's own strand.
        auto answer =
            m_router.Route(m_parser->get(), m_address, [self = shared_from_this()](Answer later) {
                // The callback may come from another thread, so it only posts. While the answer is
                // awaited no socket operation is pending, and self is what keeps the session
                // alive.
                net::post(self->m_stream.get_executor(),
                          [self, later = std::move(later)] { self->Send(later); });
            });
        if (answer)
            Send(*answer);
    }

    // Copies what it needs: answer may be gone by the time OnWrite runs, and the bytes in m_out
    // must stay unchanged until then.
    void Send(const Answer &answer)
    {
        m_keepAlive = answer.keepAlive;
        m_out.clear();
        answer.AppendWire(m_out);
        m_stream.expires_after(m_idleTimeout);
        net::async_write(m_stream, net::buffer(m_out),
                         beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
    }

    // The next request is read only after the answer is written, which keeps answers in the order
    // of the requests.
    void OnWrite(beast::error_code ec, std::size_t)
    {
        if (ec || !m_keepAlive)
            return Close();
        Read();
    }

    // Errors are ignored because the peer may have closed first. No new operation is started, so
    // the session is destroyed with its last handler.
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
    bool m_keepAlive = true;
    RankingRouter &m_router;
    std::chrono::seconds m_idleTimeout;
    std::string m_address;
};

} // namespace

// The order of the members matters: threadCount is computed from options and ioc from threadCount,
// and ioc is destroyed after the acceptor that uses it.
struct RankingServer::Impl
{
    Options options;
    unsigned threadCount;
    // The port really bound, which differs from options.port when that is 0 and the system picks
    // one.
    uint16_t port = 0;
    net::io_context ioc;
    tcp::acceptor acceptor;
    std::unique_ptr<RankingService> service;
    std::unique_ptr<RankingRouter> router;
    std::vector<std::thread> threads;

    // Storage is opened only once the socket listens, so an address already in use is reported
    // before the storage is touched. Clients that connect meanwhile wait in the backlog until
    // Accept.
    Impl(const StorageOpener &openStorage, Options o)
        : options(std::move(o))
        , threadCount(options.threads ? options.threads
                                      : std::max(1u, std::thread::hardware_concurrency()))
        , ioc(static_cast<int>(threadCount))
        , acceptor(net::make_strand(ioc))
    {
        beast::error_code ec;
        const auto address = net::ip::make_address(options.address, ec);
        if (ec)
            throw ServerError("\"" + options.address + "\" is not an IP address");
        const tcp::endpoint endpoint(address, options.port);
        // An IPv6 address goes in brackets to set its colons apart from the port, as in [::1]:80.
        const std::string where = (address.is_v6() ? "[" + options.address + "]" : options.address)
            + ":" + std::to_string(options.port);
        acceptor.open(endpoint.protocol(), ec);
        // Each step runs only if the one before succeeded, so ec still holds the first error at
        // the end. reuse_address must be set before bind to have an effect on it.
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
        router = std::make_unique<RankingRouter>(*service, options.registrationsPerMinute);
    }

    // Keeps one accept pending: the handler queues the next one itself, unless the acceptor was
    // closed. The new strand given here becomes the executor of the accepted socket.
    void Accept()
    {
        acceptor.async_accept(
            net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted)
                    return;
                if (!ec) {
                    socket.set_option(tcp::no_delay(true), ec);
                    std::make_shared<Session>(std::move(socket), *router, options.idleTimeout)
                        ->Start();
                }
                Accept();
            });
    }

    void StartThreads(unsigned count)
    {
        // Comes before the threads, because run returns at once when the context has no work.
        Accept();
        for (unsigned i = 0; i < count; ++i)
            threads.emplace_back([this] { ioc.run(); });
    }

    // Does not wait for open connections: handlers still queued are not run. A second call does no
    // harm, as when Run has stopped the server and the destructor follows.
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

// Once the threads have ended no request reaches the router, and after Join no page task uses the
// service, so it can be destroyed.
RankingServer::~RankingServer()
{
    m_impl->Stop();
    m_impl->router->Join();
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

// Returns at once, with all the work on background threads; Run blocks instead.
void RankingServer::Start()
{
    m_impl->StartThreads(m_impl->threadCount);
}

// The calling thread is one of the workers, so with a threadCount of 4 three more are started, and
// with 1 none.
void RankingServer::Run()
{
    net::signal_set signals(m_impl->ioc, SIGINT, SIGTERM);
    // Stopping the context makes run return in each thread, this one included.
    signals.async_wait([this](beast::error_code, int) { m_impl->ioc.stop(); });
    m_impl->StartThreads(m_impl->threadCount - 1);
    m_impl->ioc.run();
    m_impl->Stop();
}
