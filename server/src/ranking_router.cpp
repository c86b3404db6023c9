/*
 * Maps a parsed HTTP request to an answer. Route checks the method, the length of the target and
 * the path, then hands the query to Row, Register or Page. An answer known at once is returned;
 * one that waits for a write or a deep page goes to the later callback instead. Framing is taken
 * from the request up front and copied into the late work, so nothing there refers back to the
 * request. AppendWire turns an answer into bytes.
 */
#include "ranking_router.h"

#include "ranking_page.h"

#include <boost/asio/post.hpp>
#include <iostream>

namespace http = boost::beast::http;

// What every answer to one request shares: whether the connection stays, how to say so, and
// whether a body follows.
struct RankingRouter::Framing
{
    bool keepAlive;
    bool http10;
    bool headOnly;

    // playerText is not set here; Row and Page set it on the answers that carry players' texts.
    Answer Make(unsigned status, std::string reason, std::string body = {},
                const char *contentType = kCp932Text) const
    {
        return Answer {status,  std::move(reason), std::move(body), contentType,
                       nullptr, keepAlive,         http10,          headOnly};
    }
};

// Appends to out without clearing it, so a caller that reuses the string clears it first.
void Answer::AppendWire(std::string &out) const
{
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    out += "\r\nContent-Type: ";
    out += contentType;
    out += "\r\nCache-Control: no-store";
    // Keeps a browser from guessing another content type from what players wrote.
    if (playerText)
        out += "\r\nX-Content-Type-Options: nosniff";
    // The size of the body even for a HEAD, whose answer has the headers a GET would get but no
    // body.
    out += "\r\nContent-Length: ";
    out += std::to_string(body.size());
    if (extraHeader) {
        out += "\r\n";
        out += extraHeader;
    }
    // HTTP/1.1 connections stay open by default, so only closing needs a header there; HTTP/1.0
    // has it the other way round.
    if (!keepAlive)
        out += "\r\nConnection: close";
    else if (http10)
        out += "\r\nConnection: keep-alive";
    out += "\r\n\r\n";
    if (!headOnly)
        out += body;
}

// For errors met while reading a request, when there is no complete one to take a Framing from;
// the other fields keep the defaults of Answer.
Answer Refusal(unsigned status, std::string reason)
{
    Answer answer;
    answer.status = status;
    answer.reason = std::move(reason);
    return answer;
}

RankingRouter::RankingRouter(RankingService &service, unsigned registrationsPerMinute)
    : m_service(service)
    , m_limiter(registrationsPerMinute)
{
}

// A returned answer means that later is not called; nullopt means that the answer comes through
// later.
std::optional<Answer> RankingRouter::Route(const Request &request, const std::string &clientAddress,
                                           Later later)
{
    const Framing framing {request.keep_alive(), request.version() == 10,
                           request.method() == http::verb::head};
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Answer answer = framing.Make(405, "Only GET is served");
        answer.extraHeader = "Allow: GET, HEAD";
        return answer;
    }
    const std::string_view target(request.target().data(), request.target().size());
    if (target.size() > kMaxTargetBytes) {
        Answer answer = framing.Make(414, "Request line too long");
        answer.keepAlive = false;
        return answer;
    }
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    if (path == "/" || path == kRankingDirectory) { // people who type the bare address
        Answer answer = framing.Make(302, "Found");
        answer.extraHeader = "Location: /hakodrop_ranking/list_ranking.php";
        return answer;
    }
    // substr stops at the end of a shorter path, which then compares unequal. Past this test the
    // path is at least as long as the directory, so the next substr cannot throw.
    if (path.substr(0, kRankingDirectory.size()) != kRankingDirectory)
        return framing.Make(404, "Not Found");
    const std::string_view script = path.substr(kRankingDirectory.size());
    if (script == kRowScript)
        return Row(query, framing);
    if (script == kRegisterScript)
        return Register(query, framing, clientAddress, std::move(later));
    if (script == kPageScript)
        return Page(query, framing, std::move(later));
    return framing.Make(404, "Not Found");
}

// Waits for the page tasks, which use this router and the service; both must live until it
// returns.
void RankingRouter::Join()
{
    m_pages.join();
}

Answer RankingRouter::Row(std::string_view query, const Framing &framing) const
{
    const auto index = ParseRowQuery(query);
    if (!index.value)
        return framing.Make(index.rejection.status, index.rejection.reason);
    Answer answer = framing.Make(200, "OK", m_service.RowBody(*index.value));
    answer.playerText = true;
    return answer;
}

// The limiter is asked only after the query has passed its checks, so a malformed registration
// does not count against the address.
std::optional<Answer> RankingRouter::Register(std::string_view query, const Framing &framing,
                                              const std::string &clientAddress, Later later)
{
    if (framing.headOnly) { // a HEAD must not change anything
        Answer answer = framing.Make(405, "Registrations need GET");
        answer.extraHeader = "Allow: GET";
        return answer;
    }
    auto registration = ParseRegistrationQuery(query);
    if (!registration.value)
        return framing.Make(registration.rejection.status, registration.rejection.reason);
    if (!m_limiter.Allow(clientAddress))
        return framing.Make(429, "Too many registrations from this address, try again later");
    // The writer calls back once the row is durable.
    m_service.Register(std::move(*registration.value),
                       [later = std::move(later), framing](bool stored) {
                           later(stored ? framing.Make(200, "OK", "OK.")
                                        : framing.Make(503,
                                                       "The ranking could not be stored, "
                                                       "try again later"));
                       });
    return std::nullopt;
}

std::optional<Answer> RankingRouter::Page(std::string_view query, const Framing &framing,
                                          Later later)
{
    const auto page = ParsePageQuery(query);
    if (!page.value)
        return framing.Make(page.rejection.status, page.rejection.reason);
    const int number = *page.value;
    // Page 1 starts at offset 0, page 3 at 100. The cast comes before the multiplication, so a
    // large page number does not overflow int.
    const int64_t offset = static_cast<int64_t>(number - 1) * kPageSize;
    const auto render = [number, framing](const RankingSlice &slice) {
        Answer answer =
            framing.Make(200, "OK", RenderRankingPage(slice, number), "text/html; charset=utf-8");
        answer.playerText = true;
        return answer;
    };
    // The first pages (the ones people look at) come from the copy of the top, so they never
    // wait behind deep pages, whatever the number of those.
    if (const auto slice = m_service.SliceFromCopy(offset, kPageSize))
        return render(*slice);
    // fetch_add returns the count before this request, so at most kMaxPagesQueued are admitted,
    // running ones included. A refused request takes its own count back.
    if (m_pagesQueued.fetch_add(1) >= kMaxPagesQueued) {
        --m_pagesQueued;
        return framing.Make(503, "Too many page requests, try again later");
    }
    boost::asio::post(m_pages, [this, offset, render, framing, later = std::move(later)] {
        Answer answer;
        // An exception that left this task would skip the lines below: the count would stay one
        // too high and the client would get no answer.
        try {
            answer = render(m_service.Slice(offset, kPageSize));
        } catch (const std::exception &e) {
            std::cerr << "hakodrop-ranking-server: the ranking page failed: " << e.what()
                      << std::endl;
            answer = framing.Make(503, "The ranking cannot be read now, try again later");
        }
        // Given back before the answer is handed over, so a slow client does not hold a place
        // while it receives the page.
        --m_pagesQueued;
        later(std::move(answer));
    });
    return std::nullopt;
}
