#include "support/loopback_server.h"

// Boost 1.74's asio.hpp uses std::exchange without including <utility> (fails under C++20).
#include <utility>

#include <boost/asio.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Connection
{
    explicit Connection(asio::io_context &io)
        : socket(io)
    {
    }
    tcp::socket socket;
    std::string pending; // bytes received and not yet part of a complete head
    std::array<char, 4096> chunk {};
    std::string reply; // kept alive until its write completes
};

// Length of the head at the start of data, its ending empty line included; 0 while incomplete.
// Clients end lines with CR LF; a bare LF is accepted as well.
std::size_t HeadLength(const std::string &data)
{
    const std::size_t crlf = data.find("\r\n\r\n");
    const std::size_t lf = data.find("\n\n");
    if (crlf == std::string::npos && lf == std::string::npos)
        return 0;
    if (lf == std::string::npos || (crlf != std::string::npos && crlf < lf))
        return crlf + 4;
    return lf + 2;
}

} // namespace

// Everything below runs on the server's own thread, except the constructor, the destructor and
// the two thread-safe readers.
struct LoopbackServer::Impl
{
    explicit Impl(Handler h)
        : handler(std::move(h))
    {
    }

    void Accept()
    {
        auto connection = std::make_shared<Connection>(io);
        acceptor.async_accept(connection->socket, [this, connection](boost::system::error_code ec) {
            if (ec)
                return; // the acceptor was closed: the server is going away
            {
                std::lock_guard lock(mutex);
                ++connectionCount;
            }
            open.push_back(connection);
            Serve(connection);
            Accept();
        });
    }

    // Answers every complete head already received, then waits for more bytes.
    void Serve(const std::shared_ptr<Connection> &connection)
    {
        const std::size_t length = HeadLength(connection->pending);
        if (length == 0) {
            Read(connection);
            return;
        }
        const std::string head = connection->pending.substr(0, length);
        connection->pending.erase(0, length);
        {
            std::lock_guard lock(mutex);
            received.push_back(head);
        }
        Reply reply;
        try {
            reply = handler(head);
        } catch (...) {
            // A throwing script must not take the server thread down; the client sees a close.
            reply = Reply {{}, true, false};
        }
        if (reply.hang)
            return; // neither read nor write again; the socket stays open until the destructor
        connection->reply = std::move(reply.bytes);
        const bool close = reply.close;
        const bool reset = reply.reset;
        asio::async_write(
            connection->socket, asio::buffer(connection->reply),
            [this, connection, close, reset](boost::system::error_code ec, std::size_t) {
                boost::system::error_code ignored;
                if (reset) {
                    // A zero linger time makes the close send RST in place of FIN.
                    connection->socket.set_option(asio::socket_base::linger(true, 0), ignored);
                    connection->socket.close(ignored);
                    return;
                }
                if (ec || close) {
                    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
                    connection->socket.close(ignored);
                    return;
                }
                Serve(connection);
            });
    }

    void Read(const std::shared_ptr<Connection> &connection)
    {
        connection->socket.async_read_some(
            asio::buffer(connection->chunk),
            [this, connection](boost::system::error_code ec, std::size_t n) {
                if (ec) {
                    // Bytes that never became a complete head are recorded too, so that a
                    // test sees anything a client sent beyond its request heads.
                    if (!connection->pending.empty()) {
                        std::lock_guard lock(mutex);
                        received.push_back(connection->pending);
                        connection->pending.clear();
                    }
                    boost::system::error_code ignored;
                    connection->socket.close(ignored);
                    return;
                }
                connection->pending.append(connection->chunk.data(), n);
                Serve(connection);
            });
    }

    Handler handler;
    asio::io_context io; // declared before every socket, so that it is destroyed after them
    tcp::acceptor acceptor {io};
    std::vector<std::shared_ptr<Connection>> open; // server thread only, until it is joined
    std::thread thread;

    mutable std::mutex mutex; // guards the two members below
    std::vector<std::string> received;
    int connectionCount = 0;
};

LoopbackServer::LoopbackServer(Handler handler, Address address)
    : m_impl(std::make_unique<Impl>(std::move(handler)))
{
    const tcp::endpoint endpoint(address == Address::IPv6
                                     ? asio::ip::address(asio::ip::address_v6::loopback())
                                     : asio::ip::address(asio::ip::address_v4::loopback()),
                                 0);
    m_impl->acceptor.open(endpoint.protocol());
    m_impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_impl->acceptor.bind(endpoint);
    m_impl->acceptor.listen();
    m_impl->Accept();
    m_impl->thread = std::thread([impl = m_impl.get()] { impl->io.run(); });
}

LoopbackServer::~LoopbackServer()
{
    // Stopping the context abandons every pending operation, hanging connections included; once
    // the thread is joined nothing else touches the sockets, so they are closed from here.
    m_impl->io.stop();
    m_impl->thread.join();
    boost::system::error_code ignored;
    m_impl->acceptor.close(ignored);
    for (const auto &connection : m_impl->open)
        connection->socket.close(ignored);
}

uint16_t LoopbackServer::Port() const
{
    return m_impl->acceptor.local_endpoint().port();
}

std::vector<std::string> LoopbackServer::Requests() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->received;
}

int LoopbackServer::Connections() const
{
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connectionCount;
}

LoopbackServer::Reply LoopbackServer::Ok(const std::string &body, bool close)
{
    std::string bytes =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (close)
        bytes += "Connection: close\r\n";
    bytes += "\r\n" + body;
    return Reply {bytes, close, false};
}

LoopbackServer::Reply LoopbackServer::Status(const std::string &statusLine, bool close)
{
    std::string bytes = statusLine + "\r\nContent-Length: 0\r\n";
    if (close)
        bytes += "Connection: close\r\n";
    bytes += "\r\n";
    return Reply {bytes, close, false};
}

std::string LoopbackServer::TargetOf(const std::string &requestHead)
{
    const std::size_t start = requestHead.find(' ');
    if (start == std::string::npos)
        return {};
    const std::size_t end = requestHead.find_first_of(" \r\n", start + 1);
    return requestHead.substr(start + 1, end == std::string::npos ? end : end - start - 1);
}
