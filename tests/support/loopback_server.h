#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// A real TCP server on 127.0.0.1 or ::1 (ephemeral port) on a thread of its own, scripted per
// request, for tests of everything that talks HTTP. Never a mocked socket.
class LoopbackServer
{
public:
    struct Reply
    {
        std::string bytes; // written back as they are
        bool close = false; // close the connection after writing
        bool hang = false; // write nothing and keep the connection open (a silent server)
        bool reset = false; // after writing, reset the connection (SO_LINGER 0) instead of closing
    };
    // Called for every request head received (request line and headers up to the empty line).
    using Handler = std::function<Reply(const std::string &requestHead)>;

    enum class Address { IPv4, IPv6 }; // 127.0.0.1 or ::1

    // Throws when the address cannot be bound (a machine without IPv6 loopback).
    explicit LoopbackServer(Handler handler, Address address = Address::IPv4);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    uint16_t Port() const;
    std::vector<std::string> Requests() const; // every request head, in order of arrival
    int Connections() const; // connections accepted so far

    // "HTTP/1.1 200 OK" with Content-Length and body.
    static Reply Ok(const std::string &body, bool close = false);
    // A status line such as "HTTP/1.1 404 Not Found" with an empty body.
    static Reply Status(const std::string &statusLine, bool close = false);
    // The request target of a request head ("/hakodrop_ranking/...?num=3").
    static std::string TargetOf(const std::string &requestHead);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
