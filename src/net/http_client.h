#pragma once

#include "net/http_error.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

// The ranking server's HTTP/1.1 client: GET only, one connection, an in-memory cookie store,
// redirects never followed. Every connect, read and write has a time limit, so a silent server
// cannot freeze the program for ever. Not thread-safe; one per owner.
class HttpClient
{
public:
    explicit HttpClient(uint16_t port = 80);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // For the next connection and the "Host" header, which repeats it as written; an open
    // connection is left alone. It may carry a port, since a normal user cannot serve port 80:
    // "name:port", "a.b.c.d:port", "[v6-address]:port"; "[v6-address]" and a bare IPv6 literal
    // (more than one colon) carry none. Cookies are kept for the name without the port.
    void SetHost(std::string host);
    const std::string &Host() const;
    // The port of a Host that carries none. Tests point the client at their loopback server; the
    // program always uses 80.
    void SetPort(uint16_t port);
    uint16_t Port() const;

    // Resolves Host, then gives the TCP connect at most timeout. A port in Host that is empty,
    // not a decimal number, 0 or above 65535 fails here with an HttpError that says so.
    void Connect(std::chrono::milliseconds timeout);
    bool Connected() const;
    void Disconnect();
    // One GET over the open connection, or a new one when there is none; returns the body bytes
    // of a 2xx response. Throws HttpError; when reading such a body fails, the error carries the
    // bytes that had arrived.
    std::string Get(const std::string &target);

    // Limit of each exchange, from writing a request to the last byte of its response, and of
    // Get's own connects (30000 ms by default).
    void SetIoTimeout(std::chrono::milliseconds timeout);
    // Largest body accepted (a few MiB by default).
    void SetMaxBodySize(std::size_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
