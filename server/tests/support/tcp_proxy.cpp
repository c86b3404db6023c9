/*
 * Relays TCP bytes between loopback clients and one target port, with a single thread polling all
 * sockets. The constructor opens the listener and a wake-up pipe before starting that thread, and
 * the destructor sets the stop flag, writes to the pipe and joins. Each accepted client is paired
 * with a new connection to the target. Silence is a flag under the mutex that a forwarding pass
 * also holds, so the two cannot overlap.
 */
#include "support/tcp_proxy.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Writes all of data; false when the peer is gone.
bool WriteAll(int fd, const char *data, ssize_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL makes a closed peer an error return here; a SIGPIPE would by default end
        // the whole test program. A send may take only part of the data, hence the loop.
        const ssize_t n = send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

TcpProxy::TcpProxy(uint16_t target)
    : m_target(target)
{
    m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port, which getsockname then writes back into a.
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (m_listener < 0 || bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0
        || listen(m_listener, 64) != 0
        || getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &length) != 0
        || pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("proxy: ") + std::strerror(errno));
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Serve(); });
}

TcpProxy::~TcpProxy()
{
    m_stop = true;
    [[maybe_unused]] const ssize_t n = write(m_wake[1], "x", 1);
    // The sockets and m_pairs belong to the thread until it has ended, so closing waits for the
    // join.
    m_thread.join();
    for (const auto &[client, server] : m_pairs) {
        close(client);
        close(server);
    }
    close(m_listener);
    close(m_wake[0]);
    close(m_wake[1]);
}

void TcpProxy::GoSilent()
{
    // Taking the lock waits out a pass in progress; later passes see the flag.
    std::lock_guard lock(m_mutex);
    m_silent = true;
}

void TcpProxy::Serve()
{
    while (!m_stop) {
        bool silent;
        {
            std::lock_guard lock(m_mutex);
            silent = m_silent;
        }
        std::vector<pollfd> fds = {{m_wake[0], POLLIN, 0}, {m_listener, POLLIN, 0}};
        // Left out when silent: unread bytes or a hang-up would otherwise make every poll return
        // at once.
        if (!silent)
            for (const auto &[client, server] : m_pairs) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
        // Silent, a poll that would go on forever waits for a wake-up or a new connection; the
        // limit only lets a change to silence be seen while forwarding.
        if (poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR)
            return;
        if (fds[1].revents & POLLIN) {
            const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in to = Loopback(m_target);
                if (server >= 0
                    && connect(server, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0) {
                    m_pairs.emplace_back(client, server);
                } else {
                    close(client);
                    if (server >= 0)
                        close(server);
                }
            }
        }
        if (silent)
            continue;
        // Silence may have begun during the poll, so the flag is read again under the lock.
        std::lock_guard lock(m_mutex);
        if (m_silent)
            continue;
        // A pair accepted in this round sits at the end without poll entries, so earlier indices
        // still match.
        std::vector<bool> ended(m_pairs.size());
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)) || ended[(i - 2) / 2])
                continue;
            // Entries 0 and 1 are the pipe and listener: i = 5 gives pair 1, and being odd, its
            // server side.
            const auto &[client, server] = m_pairs[(i - 2) / 2];
            const int from = i % 2 == 0 ? client : server, to = i % 2 == 0 ? server : client;
            char buffer[65536];
            const ssize_t n = recv(from, buffer, sizeof buffer, 0);
            if (n > 0 && WriteAll(to, buffer, n))
                continue;
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            ended[(i - 2) / 2] = true; // one side closed: so does the other
        }
        // Backwards, so that erasing a pair leaves the indices still to visit unchanged.
        for (std::size_t p = m_pairs.size(); p-- > 0;)
            if (ended[p]) {
                close(m_pairs[p].first);
                close(m_pairs[p].second);
                m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(p));
            }
    }
}
