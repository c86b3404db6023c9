#include "http/ranking_server.h"

#include "base/log.h"
#include "http/ranking_router.h"

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unordered_map>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// How long the accept loop rests when the process (or the system) is out of file descriptors:
// accepting again at once would only fail again, on one core at full speed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

class Session;

// The access log line of a request refused before it could be read: the client is the TCP peer
// (no header of it is trusted), and the path keeps no query (it may be a registration's).
void LogRefusal(const std::string &peer, const boost::beast::http::request<http::empty_body> *head,
                const Answer &answer, std::chrono::steady_clock::time_point started)
{
    std::string wire;
    answer.AppendWire(wire);
    std::string_view method = "-", path = "-";
    if (head && !head->target().empty()) {
        method = {head->method_string().data(), head->method_string().size()};
        path = {head->target().data(), head->target().size()};
        path = path.substr(0, path.find('?'));
    }
    LogAccess(AccessLogLine(std::chrono::system_clock::now(), peer, method, path, answer.status,
                            wire.size(), std::chrono::steady_clock::now() - started));
}

// The open connections: how many in all and from each client, and the sessions themselves, so
// that a stop can close the idle ones. Every method is safe from any thread.
class Connections
{
public:
    Connections(std::size_t maxTotal, std::size_t maxPerClient)
        : m_maxTotal(maxTotal)
        , m_idleSince(std::chrono::steady_clock::now())
        , m_perClient(maxPerClient)
    {
    }

    // Takes a place for one more connection from the peer at address; false when either cap is
    // reached.
    bool Admit(const std::string &address)
    {
        std::lock_guard lock(m_mutex);
        if (m_total >= m_maxTotal || !m_perClient.Add(address))
            return false;
        ++m_total;
        return true;
    }
    void Add(Session *session, std::weak_ptr<Session> weak)
    {
        std::lock_guard lock(m_mutex);
        m_sessions.emplace(session, std::move(weak));
    }
    void Release(Session *session, const std::string &address)
    {
        {
            std::lock_guard lock(m_mutex);
            m_sessions.erase(session);
            m_perClient.Remove(address);
            if (--m_total == 0)
                m_idleSince = std::chrono::steady_clock::now();
        }
        m_closed.notify_all();
    }
    std::vector<std::shared_ptr<Session>> Sessions()
    {
        std::lock_guard lock(m_mutex);
        std::vector<std::shared_ptr<Session>> sessions;
        for (const auto &[raw, weak] : m_sessions)
            if (auto session = weak.lock())
                sessions.push_back(std::move(session));
        return sessions;
    }
    // Since when no connection has been open; nullopt while one is.
    std::optional<std::chrono::steady_clock::time_point> IdleSince()
    {
        std::lock_guard lock(m_mutex);
        if (m_total != 0)
            return std::nullopt;
        return m_idleSince;
    }
    // True once every connection has closed, false when deadline came first.
    bool WaitForNone(std::chrono::steady_clock::time_point deadline)
    {
        std::unique_lock lock(m_mutex);
        return m_closed.wait_until(lock, deadline, [this] { return m_total == 0; });
    }

private:
    const std::size_t m_maxTotal;
    std::mutex m_mutex;
    std::condition_variable m_closed;
    std::size_t m_total = 0;
    std::chrono::steady_clock::time_point m_idleSince;
    ConnectionsPerClient m_perClient;
    std::unordered_map<Session *, std::weak_ptr<Session>> m_sessions;
};

// One connection: reads requests, hands each to the router and writes its answers in order.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(tcp::socket socket, std::string address, RankingRouter &router,
            Connections &connections, Metrics &metrics, const std::atomic<bool> &draining,
            std::chrono::seconds idleTimeout, bool accessLog)
        : m_stream(std::move(socket))
        , m_router(router)
        , m_connections(connections)
        , m_metrics(metrics)
        , m_draining(draining)
        , m_idleTimeout(idleTimeout)
        , m_accessLog(accessLog)
        , m_address(std::move(address))
    {
        m_metrics.ConnectionOpened();
    }
    ~Session()
    {
        m_metrics.ConnectionClosed();
        m_connections.Release(this, m_address);
    }

    void Start()
    {
        m_connections.Add(this, weak_from_this());
        net::dispatch(m_stream.get_executor(),
                      beast::bind_front_handler(&Session::Read, shared_from_this()));
    }

    // For a stop: a connection waiting for its next request closes now; one whose request is
    // being served closes once its answer is written.
    void CloseIfIdle()
    {
        net::dispatch(m_stream.get_executor(), [self = shared_from_this()] {
            if (self->m_reading)
                self->Close();
        });
    }

private:
    void Read()
    {
        if (m_draining)
            return Close();
        m_reading = true;
        m_parser.emplace();
        m_parser->header_limit(kMaxHeadBytes);
        m_parser->body_limit(0);
        // One deadline for the whole head, so a client that trickles it byte by byte is cut off
        // as surely as one that sends nothing.
        m_stream.expires_after(m_idleTimeout);
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&Session::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code ec, std::size_t)
    {
        const auto read = std::chrono::steady_clock::now();
        m_reading = false;
        if (ec == http::error::end_of_stream || ec == beast::error::timeout
            || ec == net::error::connection_reset || ec == net::error::eof
            || ec == net::error::operation_aborted || !m_stream.socket().is_open())
            return Close();
        if (ec == http::error::header_limit)
            return Refuse(Refusal(431, "Request header too large"), read);
        if (ec == http::error::body_limit || ec == http::error::unexpected_body)
            return Refuse(Refusal(413, "A request body is not accepted"), read);
        if (ec)
            return Refuse(Refusal(400, "Malformed request"), read);
        // An answer that comes later goes out on this connection's own strand.
        auto answer =
            m_router.Route(m_parser->get(), m_address, [self = shared_from_this()](Answer later) {
                net::post(self->m_stream.get_executor(),
                          [self, later = std::move(later)] { self->Send(later); });
            });
        if (answer)
            Send(*answer);
    }

    // A request that could not be read has no script; it is counted and logged all the same.
    void Refuse(const Answer &answer, std::chrono::steady_clock::time_point read)
    {
        m_metrics.CountRequest(Metrics::Script::Other, answer.status);
        if (m_accessLog)
            LogRefusal(m_address, &m_parser->get(), answer, read);
        Send(answer);
    }

    void Send(const Answer &answer)
    {
        m_keepAlive = answer.keepAlive;
        m_out.clear();
        answer.AppendWire(m_out);
        m_stream.expires_after(m_idleTimeout);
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
    bool m_keepAlive = true;
    bool m_reading = false;
    RankingRouter &m_router;
    Connections &m_connections;
    Metrics &m_metrics;
    const std::atomic<bool> &m_draining;
    std::chrono::seconds m_idleTimeout;
    const bool m_accessLog;
    std::string m_address;
};

// The soft limit on open files raised to the hard one (the common soft limit of 1024 is far below
// what a server with many idle keep-alive connections needs); returns the soft limit now in force.
std::size_t RaiseFileLimit()
{
    rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(limit.rlim_cur);
}

bool OutOfDescriptors(const beast::error_code &ec)
{
    return ec.category() == boost::system::system_category()
        && (ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS
            || ec.value() == ENOMEM);
}

// One listening socket and its accept loop.
struct Listener
{
    explicit Listener(net::io_context &ioc)
        : acceptor(net::make_strand(ioc))
        , pause(acceptor.get_executor())
    {
    }
    tcp::acceptor acceptor;
    net::steady_timer pause;
    bool outOfDescriptors = false; // on the acceptor's strand
};

// Calls interrupt at a deadline unless it is dismissed first (by going away).
class DeadlineGuard
{
public:
    DeadlineGuard(std::chrono::steady_clock::time_point deadline, std::function<void()> interrupt)
    {
        if (!interrupt)
            return;
        m_thread = std::thread([this, deadline, interrupt = std::move(interrupt)] {
            std::unique_lock lock(m_mutex);
            if (!m_dismissed.wait_until(lock, deadline, [this] { return m_done; }))
                interrupt();
        });
    }
    ~DeadlineGuard()
    {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_dismissed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    DeadlineGuard(const DeadlineGuard &) = delete;
    DeadlineGuard &operator=(const DeadlineGuard &) = delete;

private:
    std::mutex m_mutex;
    std::condition_variable m_dismissed;
    bool m_done = false;
    std::thread m_thread;
};

std::string Printable(const tcp::endpoint &endpoint)
{
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":"
        + std::to_string(endpoint.port());
}

} // namespace

struct RankingServer::Impl
{
    Options options;
    unsigned threadCount;
    // Before the context: sessions that the context still holds release their places in it.
    Connections connections;
    Metrics metrics;
    AccessLogStream accessLog;
    std::atomic<bool> draining {false};
    net::io_context ioc;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<tcp::endpoint> endpoints; // of the listeners, kept for after they close
    bool bound = false; // by Bind, not yet listening
    net::steady_timer idleTimer; // on a strand of its own
    std::unique_ptr<RankingService> service;
    std::unique_ptr<RankingRouter> router;
    // Keeps the threads serving while no operation is pending: during a stop a session waiting
    // for its registration's answer has none, and the answer is posted to the context later.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    // From the stop on: a second before the drain's time is up, every wait on the database ends,
    // so that a request it holds (a page being read, a commit that hangs on a server that does
    // not answer) is answered and the service's threads end in time.
    std::optional<DeadlineGuard> stopGuard;

    Impl(const StorageOpener &openStorage, Options o)
        : options(std::move(o))
        , threadCount(options.threads ? options.threads
                                      : std::max(1u, std::thread::hardware_concurrency()))
        , connections(std::min(options.maxConnections, RaiseFileLimit() / 4 * 3),
                      options.maxConnectionsPerClient)
        , ioc(static_cast<int>(threadCount))
        , idleTimer(net::make_strand(ioc))
    {
        if (options.listenSockets.empty())
            Bind();
        else
            TakeOver();
        for (const auto &listener : listeners)
            endpoints.push_back(listener->acceptor.local_endpoint());
        RankingService::Options serviceOptions = options.service;
        serviceOptions.onCommit = [this](std::size_t size, std::chrono::nanoseconds took) {
            metrics.CountCommit(size, took);
        };
        service = std::make_unique<RankingService>(openStorage(), std::move(serviceOptions));
        router = std::make_unique<RankingRouter>(*service, options.router, metrics,
                                                 options.accessLog ? &accessLog : nullptr);
        // Only now: a connection that came while the database was being opened (which may
        // wait for a failover) would be read once it is, after its client has given up.
        Listen();
    }

    void Bind()
    {
        beast::error_code ec;
        const auto address = net::ip::make_address(options.address, ec);
        if (ec)
            throw ServerError("\"" + options.address + "\" is not an IP address");
        const tcp::endpoint endpoint(address, options.port);
        auto &listener = *listeners.emplace_back(std::make_unique<Listener>(ioc));
        listener.acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            listener.acceptor.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec)
            listener.acceptor.bind(endpoint, ec);
        if (ec)
            throw ServerError("cannot listen on " + Printable(endpoint) + ": " + ec.message());
        bound = true;
    }

    // The address bound by Bind takes connections from here on.
    void Listen()
    {
        if (!bound)
            return;
        for (const auto &listener : listeners) {
            beast::error_code ec;
            listener->acceptor.listen(net::socket_base::max_listen_connections, ec);
            if (ec)
                throw ServerError("cannot listen on "
                                  + Printable(listener->acceptor.local_endpoint()) + ": "
                                  + ec.message());
        }
    }

    // Sockets that are listening already, handed over by whoever started us.
    void TakeOver()
    {
        for (const int fd : options.listenSockets) {
            sockaddr_storage local {};
            socklen_t length = sizeof local;
            if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0
                || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
                throw ServerError("socket " + std::to_string(fd)
                                  + " handed over is not a TCP socket: only ListenStream= "
                                    "with an IP address and a port can be served");
            auto &listener = *listeners.emplace_back(std::make_unique<Listener>(ioc));
            beast::error_code ec;
            listener.acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (ec)
                throw ServerError("cannot serve socket " + std::to_string(fd)
                                  + " handed over: " + ec.message());
        }
    }

    void Accept(Listener &listener)
    {
        listener.acceptor.async_accept(
            net::make_strand(ioc), [this, &listener](beast::error_code ec, tcp::socket socket) {
                if (ec == net::error::operation_aborted || draining)
                    return;
                if (OutOfDescriptors(ec)) {
                    // Log writes with no stream: with no descriptor left, nothing here may need
                    // one (a sanitizer's checks of virtual calls do).
                    if (!listener.outOfDescriptors)
                        Log(Severity::Warning,
                            std::string("out of file descriptors (") + std::strerror(ec.value())
                                + "); new connections wait");
                    listener.outOfDescriptors = true;
                    listener.pause.expires_after(kAcceptPause);
                    listener.pause.async_wait([this, &listener](beast::error_code waited) {
                        if (!waited)
                            Accept(listener);
                    });
                    return;
                }
                if (!ec) {
                    if (listener.outOfDescriptors)
                        Log(Severity::Info, "accepting connections again");
                    listener.outOfDescriptors = false;
                    Admit(std::move(socket));
                }
                Accept(listener);
            });
    }

    void Admit(tcp::socket socket)
    {
        const auto started = std::chrono::steady_clock::now();
        beast::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        std::string address = ec ? std::string("unknown") : remote.address().to_string();
        if (!connections.Admit(address)) {
            // A fresh socket's send buffer is empty: this small answer goes out without waiting.
            const Answer refusal = Refusal(503, "Too many connections, try again later");
            std::string out;
            refusal.AppendWire(out);
            metrics.CountRequest(Metrics::Script::Other, 503);
            socket.non_blocking(true, ec);
            socket.write_some(net::buffer(out), ec);
            socket.shutdown(tcp::socket::shutdown_send, ec);
            socket.close(ec);
            if (options.accessLog)
                LogRefusal(address, nullptr, refusal, started);
            return;
        }
        socket.set_option(tcp::no_delay(true), ec);
        std::make_shared<Session>(std::move(socket), std::move(address), *router, connections,
                                  metrics, draining, options.idleTimeout, options.accessLog)
            ->Start();
    }

    // Calls idle once no connection has been open for options.idleExit.
    void WatchIdle(std::chrono::steady_clock::time_point deadline,
                   const std::function<void()> &idle)
    {
        idleTimer.expires_at(deadline);
        idleTimer.async_wait([this, idle](beast::error_code ec) {
            if (ec)
                return;
            const auto since = connections.IdleSince();
            const auto now = std::chrono::steady_clock::now();
            if (since && now - *since >= options.idleExit)
                return idle();
            // A connection open now can end the idle time no sooner than idleExit after it
            // closes.
            WatchIdle(since ? *since + options.idleExit : now + options.idleExit, idle);
        });
    }

    void StartThreads()
    {
        work.emplace(ioc.get_executor());
        for (const auto &listener : listeners)
            Accept(*listener);
        for (unsigned i = 0; i < threadCount; ++i)
            threads.emplace_back([this] { ioc.run(); });
    }

    // Takes no more connections or requests and waits (at most drainTimeout) until every
    // request already handed over has been answered. Called from outside the serving threads.
    void Drain()
    {
        draining = true;
        for (const auto &listener : listeners)
            net::post(listener->acceptor.get_executor(), [&listener = *listener] {
                beast::error_code ignored;
                listener.acceptor.close(ignored);
                listener.pause.cancel();
            });
        net::post(idleTimer.get_executor(), [this] { idleTimer.cancel(); });
        for (const auto &session : connections.Sessions())
            session->CloseIfIdle();
        if (!connections.WaitForNone(std::chrono::steady_clock::now() + options.drainTimeout))
            Log(Severity::Warning,
                "stopping with answers still unsent after "
                    + std::to_string(options.drainTimeout.count()) + " s");
    }

    void GuardStop()
    {
        if (stopGuard)
            return;
        const auto limit = std::max<std::chrono::steady_clock::duration>(
            options.drainTimeout - std::chrono::seconds(1), std::chrono::seconds(0));
        stopGuard.emplace(std::chrono::steady_clock::now() + limit, service->Interrupter());
    }

    void Stop()
    {
        if (threads.empty())
            return;
        GuardStop();
        Drain();
        work.reset();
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
    m_impl->GuardStop();
    m_impl->router->Join();
    // Whatever is still queued after the drain is written; its answers go to the stopped context.
    m_impl->service.reset();
    m_impl->stopGuard.reset();
}

uint16_t RankingServer::port() const
{
    return m_impl->endpoints.front().port();
}

std::vector<std::string> RankingServer::addresses() const
{
    std::vector<std::string> addresses;
    for (const tcp::endpoint &endpoint : m_impl->endpoints)
        addresses.push_back(Printable(endpoint));
    return addresses;
}

RankingService &RankingServer::service()
{
    return *m_impl->service;
}

void RankingServer::Start()
{
    m_impl->StartThreads();
}

void RankingServer::Run(const std::function<void()> &serving, const std::function<void()> &stopping)
{
    // A signal and the idle time may both come; the first one stops.
    std::promise<void> stop;
    std::once_flag stopOnce;
    const auto requestStop = [&] {
        std::call_once(stopOnce, [&] { stop.set_value(); });
    };
    // SIGQUIT ends the process as SIGTERM does, through the graceful path; its default action
    // would drop the answers of registrations in flight.
    net::signal_set signals(m_impl->ioc, SIGINT, SIGTERM, SIGQUIT);
    signals.async_wait([&](beast::error_code, int) { requestStop(); });
    // SIGHUP and SIGUSR1 reopen the logs (what logrotate's scripts send), and never stop: a
    // SIGHUP that stopped with status 0 was a service Restart=on-failure did not restart.
    net::signal_set reopen(m_impl->ioc, SIGHUP, SIGUSR1);
    std::function<void(beast::error_code, int)> onReopen = [&](beast::error_code ec, int) {
        if (ec)
            return;
        if (m_impl->options.reopenLogs)
            m_impl->options.reopenLogs();
        reopen.async_wait(onReopen);
    };
    reopen.async_wait(onReopen);
    if (m_impl->options.idleExit.count() > 0)
        m_impl->WatchIdle(std::chrono::steady_clock::now() + m_impl->options.idleExit, requestStop);
    m_impl->StartThreads();
    if (serving)
        serving();
    stop.get_future().wait();
    if (stopping)
        stopping();
    m_impl->Stop();
}
