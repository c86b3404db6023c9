#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// A TCP proxy on 127.0.0.1 to a loopback port, forwarding both ways until told to go silent: from
// then on it keeps every connection open and passes nothing on, in neither direction, as a host
// cut off by a partition does (no reset, no close, nothing acknowledged by the other side).
class TcpProxy
{
public:
    explicit TcpProxy(uint16_t target);
    ~TcpProxy();
    TcpProxy(const TcpProxy &) = delete;
    TcpProxy &operator=(const TcpProxy &) = delete;

    uint16_t Port() const { return m_port; }
    // Once this returns, not one more byte is passed on.
    void GoSilent();

private:
    void Serve();

    uint16_t m_target;
    uint16_t m_port = 0;
    int m_listener = -1;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex; // held while bytes are passed on
    bool m_silent = false;
    std::atomic<bool> m_stop {false};
    std::vector<std::pair<int, int>> m_pairs; // client, server; only the serving thread's
    std::thread m_thread;
};
