#include "http/ranking_server.h"

#include "base/asio.h"
#include "base/log.h"
#include "base/usable_processors.h"
#include "http/ranking_router.h"

#include <atomic>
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

namespace {

// How long the accept loop rests when the process (or the system) is out of file descriptors:
// accepting again at once would only fail again, on one core at full speed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

class Session;

// The access log line of a request refused before it could be read: the client is the TCP peer
// (no header of it is trusted), and the path keeps no query (it may be a registration's).
void LogRefusal(const std::string &peer, const RankingRouter::Request *head, const Answer &answer,
                std::chrono::steady_clock::time_point started)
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

// The open connections: how many in all and from each client. Every method is safe from any
// thread; it is taken once when a connection opens and once when it closes, never per request.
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
    void Release(const std::string &address)
    {
        {
            std::lock_guard lock(m_mutex);
            m_perClient.Remove(address);
            if (--m_total == 0)
                m_idleSince = std::chrono::steady_clock::now();
        }
        m_closed.notify_all();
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
};

// What every session of the server shares.
struct Shared
{
    RankingRouter *router; // set once the storage is open, before any serving
    Connections &connections;
    Metrics &metrics;
    const std::atomic<bool> &draining;
    std::chrono::seconds idleTimeout;
    bool accessLog;
};

// A socket bound to one thread's context: no type-erased executor on every operation.
using Socket = net::basic_stream_socket<tcp, net::io_context::executor_type>;

// One serving thread with an event loop of its own. Its sessions live on it alone, so none of
// them needs a lock, a strand or a shared count; the only hand-offs from other threads are a new
// connection and an answer that came later (a registration, a page read from the database).
// Slow and idle clients are found by a sweep once a second instead of a timer per operation.
class Worker
{
public:
    explicit Worker(const Shared &shared)
        : m_shared(shared)
        , m_ioc(1)
        , m_sweep(m_ioc)
    {
    }
    ~Worker();
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    net::io_context &Context() { return m_ioc; }
    const Shared &Common() const { return m_shared; }
    // Seconds of sweeps since the start: the clock of the sessions' deadlines.
    unsigned Tick() const { return m_tick; }
    // Connections handed to this worker and not yet closed, for the choice of the next one.
    std::size_t Load() const { return m_load.load(std::memory_order_relaxed); }

    void Start()
    {
        m_work.emplace(m_ioc.get_executor());
        Sweep();
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    // Called on the accepting thread; the session starts on this worker's own.
    void Adopt(Socket socket, std::string address);
    // For a stop: a connection waiting for its next request closes now; one whose request is
    // being served closes once its answer is written.
    void CloseIdle();
    void Stop()
    {
        m_work.reset();
        m_ioc.stop();
        if (m_thread.joinable())
            m_thread.join();
    }

    void Insert(Session *session);
    void Erase(Session *session);

private:
    void Sweep();

    const Shared &m_shared;
    net::io_context m_ioc;
    net::steady_timer m_sweep;
    unsigned m_tick = 0;
    std::atomic<std::size_t> m_load {0};
    Session *m_sessions = nullptr; // a list through Session::m_next and m_previous
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
    std::thread m_thread;
};

// One connection: reads requests, hands each to the router and writes its answers in order. It
// belongs to its worker's thread; it goes away once it is closed and no operation of it is
// pending.
class Session
{
public:
    Session(Worker &worker, Socket socket, std::string address)
        : m_worker(worker)
        , m_shared(worker.Common())
        , m_socket(std::move(socket))
        , m_address(std::move(address))
    {
        m_shared.metrics.ConnectionOpened();
    }
    ~Session()
    {
        m_shared.metrics.ConnectionClosed();
        m_shared.connections.Release(m_address);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void Start()
    {
        m_worker.Insert(this);
        Read();
    }

    void CloseIfIdle()
    {
        if (m_reading)
            Close();
    }

    // Closes a connection whose head or answer has taken longer than the idle timeout.
    void Sweep(unsigned tick, unsigned limit)
    {
        if ((m_reading || m_writing) && tick - m_since > limit)
            Close();
    }

    Session *m_next = nullptr;
    Session *m_previous = nullptr;

private:
    void Read()
    {
        if (m_shared.draining)
            return Close();
        m_reading = true;
        m_parser.reset(); // its fields go back to the arena before it is handed out again
        m_arena.Reset();
        m_parser.emplace(std::piecewise_construct, std::make_tuple(),
                         std::make_tuple(HeadAllocator<char>(&m_arena)));
        m_parser->header_limit(kMaxRequestHeadBytes);
        m_parser->body_limit(0);
        // One deadline for the whole head, so a client that trickles it byte by byte is cut off
        // as surely as one that sends nothing.
        m_since = m_worker.Tick();
        http::async_read(m_socket, m_buffer, *m_parser,
                         [this](beast::error_code ec, std::size_t) { OnRead(ec); });
    }

    void OnRead(beast::error_code ec)
    {
        m_reading = false;
        if (m_closed)
            return Finish();
        const auto read = std::chrono::steady_clock::now();
        if (ec == http::error::end_of_stream || ec == net::error::connection_reset
            || ec == net::error::eof || ec == net::error::operation_aborted || !m_socket.is_open())
            return Close();
        if (ec == http::error::header_limit)
            return Refuse(Refusal(431, "Request header too large"), read);
        if (ec == http::error::body_limit || ec == http::error::unexpected_body)
            return Refuse(Refusal(413, "A request body is not accepted"), read);
        if (ec)
            return Refuse(Refusal(400, "Malformed request"), read);
        // An answer that comes later is handed back to this session's own thread; the session
        // stays until it has come.
        m_waiting = true;
        auto answer = m_shared.router->Route(m_parser->get(), m_address, [this](Answer later) {
            net::post(m_worker.Context(), [this, later = std::move(later)] {
                m_waiting = false;
                Send(later);
            });
        });
        if (answer) {
            m_waiting = false;
            Send(*answer);
        }
    }

    // A request that could not be read has no script; it is counted and logged all the same.
    void Refuse(const Answer &answer, std::chrono::steady_clock::time_point read)
    {
        m_shared.metrics.CountRequest(Metrics::Script::Other, answer.status);
        if (m_shared.accessLog)
            LogRefusal(m_address, &m_parser->get(), answer, read);
        Send(answer);
    }

    void Send(const Answer &answer)
    {
        if (m_closed)
            return Finish();
        m_keepAlive = answer.keepAlive;
        m_out.clear();
        answer.AppendWire(m_out);
        m_writing = true;
        m_since = m_worker.Tick();
        net::async_write(m_socket, net::buffer(m_out),
                         [this](beast::error_code ec, std::size_t) { OnWrite(ec); });
    }

    void OnWrite(beast::error_code ec)
    {
        m_writing = false;
        if (ec || !m_keepAlive || m_closed)
            return Close();
        Read();
    }

    void Close()
    {
        if (!m_closed) {
            m_closed = true;
            beast::error_code ignored;
            m_socket.shutdown(tcp::socket::shutdown_send, ignored);
            m_socket.close(ignored);
        }
        Finish();
    }

    // Goes away once nothing of it is pending any more.
    void Finish()
    {
        if (m_closed && !m_reading && !m_writing && !m_waiting) {
            m_worker.Erase(this);
            delete this;
        }
    }

    Worker &m_worker;
    const Shared &m_shared;
    Socket m_socket;
    beast::flat_buffer m_buffer;
    HeadArena m_arena; // before the parser, whose fields it holds
    std::optional<http::request_parser<http::empty_body, HeadAllocator<char>>> m_parser;
    std::string m_out;
    unsigned m_since = 0; // the worker's tick when the current read or write began
    bool m_keepAlive = true;
    bool m_reading = false; // a read is pending
    bool m_writing = false; // a write is pending
    bool m_waiting = false; // an answer is to come from another thread
    bool m_closed = false;
    std::string m_address;
};

Worker::~Worker()
{
    // The context has stopped: whatever a session still waited for never comes.
    while (m_sessions) {
        Session *session = m_sessions;
        Erase(session);
        delete session;
    }
}

void Worker::Insert(Session *session)
{
    session->m_next = m_sessions;
    if (m_sessions)
        m_sessions->m_previous = session;
    m_sessions = session;
}

void Worker::Erase(Session *session)
{
    if (session->m_previous)
        session->m_previous->m_next = session->m_next;
    else
        m_sessions = session->m_next;
    if (session->m_next)
        session->m_next->m_previous = session->m_previous;
    m_load.fetch_sub(1, std::memory_order_relaxed);
}

void Worker::Adopt(Socket socket, std::string address)
{
    m_load.fetch_add(1, std::memory_order_relaxed);
    // The socket is registered with this worker's context already; only the session's start
    // moves over.
    // Should the context stop before it starts, the handler's end takes the session with it.
    net::post(m_ioc,
              [session = std::make_unique<Session>(*this, std::move(socket),
                                                   std::move(address))]() mutable {
                  session.release()->Start();
              });
}

void Worker::CloseIdle()
{
    net::post(m_ioc, [this] {
        for (Session *session = m_sessions; session;) {
            Session *next = session->m_next; // closing may end the session
            session->CloseIfIdle();
            session = next;
        }
    });
}

void Worker::Sweep()
{
    m_sweep.expires_after(std::chrono::seconds(1));
    m_sweep.async_wait([this](beast::error_code ec) {
        if (ec)
            return;
        ++m_tick;
        const auto limit = static_cast<unsigned>(m_shared.idleTimeout.count());
        for (Session *session = m_sessions; session;) {
            Session *next = session->m_next;
            session->Sweep(m_tick, limit);
            session = next;
        }
        Sweep();
    });
}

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
        : acceptor(ioc)
        , pause(ioc)
    {
    }
    net::basic_socket_acceptor<tcp, net::io_context::executor_type> acceptor;
    net::steady_timer pause;
    bool outOfDescriptors = false; // on the first worker's thread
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
    Shared shared;
    // One a serving thread; the first also accepts every connection (its listeners, the idle
    // watch and the signals are on its context) and hands each to the least loaded worker. The
    // workers outlive the service: answers it gives during its last writes go to their stopped
    // contexts.
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<tcp::endpoint> endpoints; // of the listeners, kept for after they close
    bool bound = false; // by Bind, not yet listening
    std::optional<net::steady_timer> idleTimer;
    std::unique_ptr<RankingService> service;
    std::unique_ptr<RankingRouter> router;
    bool serving = false;
    // From the stop on: a second before the drain's time is up, every wait on the database ends,
    // so that a request it holds (a page being read, a commit that hangs on a server that does
    // not answer) is answered and the service's threads end in time.
    std::optional<DeadlineGuard> stopGuard;

    Impl(const StorageOpener &openStorage, Options o)
        : options(std::move(o))
        , threadCount(options.threads ? options.threads : UsableProcessors())
        , connections(std::min(options.maxConnections, RaiseFileLimit() / 4 * 3),
                      options.maxConnectionsPerClient)
        , shared {nullptr, connections, metrics, draining, options.idleTimeout, options.accessLog}
    {
        for (unsigned i = 0; i < threadCount; ++i)
            workers.push_back(std::make_unique<Worker>(shared));
        idleTimer.emplace(Ioc());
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
        service = std::make_unique<RankingService>(openStorage, std::move(serviceOptions));
        router = std::make_unique<RankingRouter>(*service, options.router, metrics,
                                                 options.accessLog ? &accessLog : nullptr);
        shared.router = router.get();
        // Only now: a connection that came while the database was being opened (which may
        // wait for a failover) would be read once it is, after its client has given up.
        Listen();
    }

    net::io_context &Ioc() { return workers.front()->Context(); }

    void Bind()
    {
        beast::error_code ec;
        const auto address = net::ip::make_address(options.address, ec);
        if (ec)
            throw ServerError("\"" + options.address + "\" is not an IP address");
        const tcp::endpoint endpoint(address, options.port);
        auto &listener = *listeners.emplace_back(std::make_unique<Listener>(Ioc()));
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
            auto &listener = *listeners.emplace_back(std::make_unique<Listener>(Ioc()));
            beast::error_code ec;
            listener.acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
            if (ec)
                throw ServerError("cannot serve socket " + std::to_string(fd)
                                  + " handed over: " + ec.message());
        }
    }

    Worker &LeastLoaded()
    {
        Worker *least = workers.front().get();
        for (const auto &worker : workers)
            if (worker->Load() < least->Load())
                least = worker.get();
        return *least;
    }

    void Accept(Listener &listener)
    {
        Worker &to = LeastLoaded();
        listener.acceptor.async_accept(
            to.Context(), [this, &listener, &to](beast::error_code ec, Socket socket) {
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
                    Admit(std::move(socket), to);
                }
                Accept(listener);
            });
    }

    void Admit(Socket socket, Worker &to)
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
        to.Adopt(std::move(socket), std::move(address));
    }

    // Calls idle once no connection has been open for options.idleExit.
    void WatchIdle(std::chrono::steady_clock::time_point deadline,
                   const std::function<void()> &idle)
    {
        idleTimer->expires_at(deadline);
        idleTimer->async_wait([this, idle](beast::error_code ec) {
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
        for (const auto &listener : listeners)
            Accept(*listener);
        for (const auto &worker : workers)
            worker->Start();
        serving = true;
    }

    // Takes no more connections or requests and waits (at most drainTimeout) until every
    // request already handed over has been answered. Called from outside the serving threads.
    void Drain()
    {
        draining = true;
        net::post(Ioc(), [this] {
            for (const auto &listener : listeners) {
                beast::error_code ignored;
                listener->acceptor.close(ignored);
                listener->pause.cancel();
            }
            idleTimer->cancel();
        });
        for (const auto &worker : workers)
            worker->CloseIdle();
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
        if (!serving)
            return;
        serving = false;
        GuardStop();
        Drain();
        for (const auto &worker : workers)
            worker->Stop();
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

uint16_t RankingServer::Port() const
{
    return m_impl->endpoints.front().port();
}

std::vector<std::string> RankingServer::Addresses() const
{
    std::vector<std::string> addresses;
    for (const tcp::endpoint &endpoint : m_impl->endpoints)
        addresses.push_back(Printable(endpoint));
    return addresses;
}

RankingService &RankingServer::Service()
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
    net::signal_set signals(m_impl->Ioc(), SIGINT, SIGTERM, SIGQUIT);
    signals.async_wait([&](beast::error_code, int) { requestStop(); });
    // SIGHUP and SIGUSR1 reopen the logs (what logrotate's scripts send), and never stop: a
    // SIGHUP that stopped with status 0 was a service Restart=on-failure did not restart.
    net::signal_set reopen(m_impl->Ioc(), SIGHUP, SIGUSR1);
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
