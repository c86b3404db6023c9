#pragma once

#include "base/asio.h"
#include "http/client_address.h"
#include "http/head_arena.h"
#include "http/metrics.h"
#include "http/rate_limiter.h"
#include "service/ranking_service.h"
#include "web/ranking_api.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

// The longest request target accepted: a registration with every field at its limit and every
// byte escaped needs about 1700 bytes.
inline constexpr std::size_t kMaxTargetBytes = 4096;
// The longest request head the sessions read (431 past it).
inline constexpr std::size_t kMaxRequestHeadBytes = 8192;

inline constexpr const char *kCp932Text = "text/plain; charset=Windows-31J";

// Pages read from the database (those past the copy of the top) at once, waiting or being read;
// one more is refused with 503, so a flood of deep pages cannot queue without end.
inline constexpr unsigned kMaxPagesQueued = 16;

// An answer before it is written out.
struct Answer
{
    unsigned status = 400;
    std::string reason;
    std::string body;
    const char *contentType = kCp932Text;
    const char *extraHeader = nullptr; // a whole "Name: value" line without its line end
    bool keepAlive = false; // false: "Connection: close", and the connection ends after it
    bool http10 = false; // an HTTP/1.0 client keeps the connection only when told so
    bool headOnly = false; // HEAD: the length of the GET answer, no body
    // The body holds text players wrote: a browser must not guess it is something else (a row
    // opened in a browser is plain text, not HTML with a script in a name).
    bool playerText = false;
    // For the page and the API, which clients may keep and ask again about with If-None-Match.
    const char *cacheControl = "no-store";
    std::string etag {}; // with its quotes; empty: none
    bool anyOrigin = false; // Access-Control-Allow-Origin: *, for data any site may read

    // Appends the answer as it goes on the wire. The head is written by hand: for answers this
    // small, Beast's general serializer costs more than everything else a row needs.
    void AppendWire(std::string &out) const;
};

// A refusal with no body that ends the connection, for a request that could not be read.
Answer Refusal(unsigned status, std::string reason);

// What the operator sets for the router; the server's options hold these, and the command line's
// hold the server's.
struct RouterOptions
{
    unsigned registrationsPerMinute = 30; // per client address; 0: no limit
    // Reverse proxies whose X-Forwarded-For or Forwarded names the client (ForwardedClient).
    AddressRanges trustedProxies;
    // Clients that may read /metrics; everybody else gets 404. Default: loopback.
    AddressRanges metricsFrom = LoopbackRanges();
};

// The three scripts under /hakodrop_ranking/ and the redirect for people who type the bare
// address: a parsed request in, an answer out. It knows nothing of sockets; the session that
// read the request writes the answer.
class RankingRouter
{
public:
    // Its fields may come from the reading connection's own arena (HeadAllocator).
    using Request =
        boost::beast::http::request<boost::beast::http::empty_body,
                                    boost::beast::http::basic_fields<HeadAllocator<char>>>;
    // Takes an answer that was not ready at once; called exactly once, on any thread.
    using Later = std::function<void(Answer)>;

    // Counts every request in metrics and, with an accessLog, writes one line a request to it.
    RankingRouter(RankingService &service, RouterOptions options, Metrics &metrics,
                  std::ostream *accessLog = nullptr);
    RankingRouter(const RankingRouter &) = delete;
    RankingRouter &operator=(const RankingRouter &) = delete;

    // The answer to request from the client at clientAddress, or nullopt when it comes later
    // through later: a registration answers once it is durable, a page once the database has
    // been read (on threads of the router's own, so rows never wait behind a page).
    // clientAddress is the TCP peer; behind a trusted proxy the client is the one it names.
    // Also answers GET /healthz (whether a registration could be stored now, within the
    // service's health limit) and GET /metrics (from memory, at once).
    std::optional<Answer> Route(const Request &request, const std::string &clientAddress,
                                Later later);

    // Waits for the page reads already handed to the router's threads.
    void Join();

private:
    struct Framing;
    struct Logged;
    std::optional<Answer> Dispatch(const Request &request, std::string_view path,
                                   std::string_view query, const Framing &framing,
                                   const std::string &client, Metrics::Script script, Later &later);
    std::optional<Answer> Health(const Framing &framing, Later later);
    Answer MetricsPage(const Framing &framing, const std::string &client);
    // Counts the answer and writes its access log line.
    void Finish(const Answer &answer, Metrics::Script script, const Logged *logged);
    Answer Row(std::string_view query, const Framing &framing) const;
    std::optional<Answer> Register(std::string_view query, const Framing &framing,
                                   const std::string &clientAddress, Later later);
    std::optional<Answer> Page(std::string_view query, const Framing &framing, Later later);
    std::optional<Answer> Api(const Request &request, std::string_view path, std::string_view query,
                              const Framing &framing, Later later);
    // 304 when the request's If-None-Match names tag; otherwise what produce answers, its 200
    // tagged. Both may be kept by clients and read by any site.
    std::optional<Answer> Conditional(const Request &request, const std::string &tag,
                                      const Framing &framing, Later later,
                                      const std::function<std::optional<Answer>(Later)> &produce);

    RankingService &m_service;
    RouterOptions m_options;
    Metrics &m_metrics;
    std::ostream *m_accessLog;
    RateLimiter m_limiter;
    std::mutex m_logMutex; // one whole line at a time
    boost::asio::thread_pool m_pages {2};
    std::atomic<unsigned> m_pagesQueued {0}; // handed to m_pages and not yet answered
    RankingApi m_api;
};
