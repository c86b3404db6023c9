#include "http/ranking_router.h"

#include "base/asio.h"
#include "base/log.h"
#include "web/http_cache.h"
#include "web/ranking_page.h"
#include "web/ranking_views.h"

#include <ctime>

// What every answer to one request shares: whether the connection stays, how to say so, and
// whether a body follows.
struct RankingRouter::Framing
{
    bool keepAlive;
    bool http10;
    bool headOnly;

    Answer Make(unsigned status, std::string reason, std::string body = {},
                const char *contentType = kCp932Text) const
    {
        return Answer {status,  std::move(reason), std::move(body), contentType,
                       nullptr, keepAlive,         http10,          headOnly};
    }
};

void Answer::AppendWire(std::string &out) const
{
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reason;
    // A 304 has no content, and a length would have to be the one of the 200 it stands for.
    if (status != 304) {
        out += "\r\nContent-Type: ";
        out += contentType;
    }
    out += "\r\nCache-Control: ";
    out += cacheControl;
    if (!etag.empty()) {
        out += "\r\nETag: ";
        out += etag;
    }
    if (anyOrigin)
        out += "\r\nAccess-Control-Allow-Origin: *";
    if (playerText)
        out += "\r\nX-Content-Type-Options: nosniff";
    if (status != 304) {
        out += "\r\nContent-Length: ";
        out += std::to_string(body.size());
    }
    if (extraHeader) {
        out += "\r\n";
        out += extraHeader;
    }
    if (!keepAlive)
        out += "\r\nConnection: close";
    else if (http10)
        out += "\r\nConnection: keep-alive";
    out += "\r\n\r\n";
    if (!headOnly)
        out += body;
}

Answer Refusal(unsigned status, std::string reason)
{
    Answer answer;
    answer.status = status;
    answer.reason = std::move(reason);
    return answer;
}

RankingRouter::RankingRouter(RankingService &service, RouterOptions options, Metrics &metrics,
                             std::ostream *accessLog)
    : m_service(service)
    , m_options(std::move(options))
    , m_metrics(metrics)
    , m_accessLog(accessLog)
    , m_limiter(m_options.registrationsPerMinute)
    , m_api(service)
{
}

// What the access log line of a request needs once its answer is known.
struct RankingRouter::Logged
{
    std::chrono::system_clock::time_point at;
    std::chrono::steady_clock::time_point started;
    std::string client;
    std::string method;
    std::string target;
};

namespace {

// Where people who type the bare address are sent.
const std::string kPageLocation =
    "Location: " + std::string(kRankingDirectory) + std::string(kPageScript);

// The value of every header named name, joined as one list (a proxy may add a line of its own
// rather than extend the one it got).
std::string HeaderList(const RankingRouter::Request &request, std::string_view name)
{
    std::string list;
    for (auto [it, end] = request.equal_range({name.data(), name.size()}); it != end; ++it) {
        if (!list.empty())
            list += ',';
        list.append(it->value().data(), it->value().size());
    }
    return list;
}

} // namespace

void RankingRouter::Finish(const Answer &answer, Metrics::Script script, const Logged *logged)
{
    m_metrics.CountRequest(script, answer.status);
    if (!logged)
        return;
    std::string wire;
    answer.AppendWire(wire);
    const std::string line =
        AccessLogLine(logged->at, logged->client, logged->method, logged->target, answer.status,
                      wire.size(), std::chrono::steady_clock::now() - logged->started);
    std::lock_guard lock(m_logMutex);
    *m_accessLog << line << std::flush;
}

std::optional<Answer> RankingRouter::Route(const Request &request, const std::string &clientAddress,
                                           Later later)
{
    const Framing framing {request.keep_alive(), request.version() == 10,
                           request.method() == http::verb::head};
    const std::string_view target(request.target().data(), request.target().size());
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    Metrics::Script script = Metrics::Script::Other;
    if (path == "/healthz")
        script = Metrics::Script::Health;
    else if (path == "/metrics")
        script = Metrics::Script::Metrics;
    else if (path.substr(0, kApiDirectory.size()) == kApiDirectory)
        script = Metrics::Script::Api;
    else if (path.substr(0, kRankingDirectory.size()) == kRankingDirectory) {
        const std::string_view name = path.substr(kRankingDirectory.size());
        script = name == kRowScript   ? Metrics::Script::Row
            : name == kRegisterScript ? Metrics::Script::Register
            : name == kPageScript     ? Metrics::Script::Page
                                      : Metrics::Script::Other;
    }

    // Without a trusted proxy (or from anyone else) the client is the peer, with no copy made.
    std::string forwarded;
    if (!m_options.trustedProxies.empty())
        forwarded = ForwardedClient(clientAddress, m_options.trustedProxies,
                                    HeaderList(request, "X-Forwarded-For"),
                                    HeaderList(request, "Forwarded"));
    const std::string &client = forwarded.empty() ? clientAddress : forwarded;

    std::shared_ptr<const Logged> logged;
    if (m_accessLog) {
        // A registration's query holds names and comments, which are no business of a log; the
        // row and page queries hold only numbers. Anything else may be a registration sent to
        // the wrong place, so it loses its query too.
        const bool keepQuery = script == Metrics::Script::Row || script == Metrics::Script::Page;
        const auto method = request.method_string();
        logged = std::make_shared<const Logged>(Logged {
            std::chrono::system_clock::now(), std::chrono::steady_clock::now(), client,
            std::string(method.data(), method.size()), std::string(keepQuery ? target : path)});
    }
    // Only answers that come later need the wrapper; rows never do.
    if (script == Metrics::Script::Register || script == Metrics::Script::Page
        || script == Metrics::Script::Health || script == Metrics::Script::Api)
        later = [this, script, logged, later = std::move(later)](Answer answer) {
            Finish(answer, script, logged.get());
            later(std::move(answer));
        };
    auto answer = Dispatch(request, path, query, framing, client, script, later);
    if (answer)
        Finish(*answer, script, logged.get());
    return answer;
}

std::optional<Answer> RankingRouter::Dispatch(const Request &request, std::string_view path,
                                              std::string_view query, const Framing &framing,
                                              const std::string &client, Metrics::Script script,
                                              Later &later)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        Answer answer = framing.Make(405, "Only GET is served");
        answer.extraHeader = "Allow: GET, HEAD";
        return answer;
    }
    if (request.target().size() > kMaxTargetBytes) {
        Answer answer = framing.Make(414, "Request line too long");
        answer.keepAlive = false;
        return answer;
    }
    switch (script) {
    case Metrics::Script::Row:
        return Row(query, framing);
    case Metrics::Script::Register:
        return Register(query, framing, client, std::move(later));
    case Metrics::Script::Page:
        if (const auto list = ParseListQuery(query); list.value) {
            const std::string tag =
                PageTag(m_service, *list.value, {request.target().data(), request.target().size()},
                        std::time(nullptr));
            return Conditional(request, tag, framing, std::move(later), [&](Later produced) {
                return Page(query, framing, std::move(produced));
            });
        }
        return Page(query, framing, std::move(later));
    case Metrics::Script::Api:
        return Api(request, path, query, framing, std::move(later));
    case Metrics::Script::Health:
        return Health(framing, std::move(later));
    case Metrics::Script::Metrics:
        return MetricsPage(framing, client);
    default:
        break;
    }
    if (path == "/" || path == kRankingDirectory) { // people who type the bare address
        Answer answer = framing.Make(302, "Found");
        answer.extraHeader = kPageLocation.c_str();
        return answer;
    }
    return framing.Make(404, "Not Found");
}

std::optional<Answer> RankingRouter::Health(const Framing &framing, Later later)
{
    // Whether a registration could be stored, not merely whether the database reads: a
    // read-only or full disk reads as well as ever. The service answers within its own limit,
    // so a database that hangs holds neither this request nor a thread.
    m_service.CheckStorable([framing, later = std::move(later)](bool storable) {
        later(storable
                  ? framing.Make(200, "OK", "ok\n", "text/plain; charset=utf-8")
                  : framing.Make(503, "Service Unavailable", "registrations cannot be stored now\n",
                                 "text/plain; charset=utf-8"));
    });
    return std::nullopt;
}

Answer RankingRouter::MetricsPage(const Framing &framing, const std::string &client)
{
    if (!m_options.metricsFrom.Contains(client))
        return framing.Make(404, "Not Found");
    // The entry counts come from memory: a scrape never waits for the database.
    const EntryCounts counts = m_service.CountsFromCopy();
    return framing.Make(200, "OK", m_metrics.Render(std::pair {counts.total, counts.hidden}),
                        "text/plain; version=0.0.4; charset=utf-8");
}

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

std::optional<Answer> RankingRouter::Register(std::string_view query, const Framing &framing,
                                              const std::string &clientAddress, Later later)
{
    if (framing.headOnly) { // a HEAD must not change anything
        Answer answer = framing.Make(405, "Registrations need GET");
        answer.extraHeader = "Allow: GET";
        return answer;
    }
    auto registration = ParseRegistrationQuery(query);
    if (!registration.value) {
        m_metrics.CountRefused(Metrics::Refusal::Invalid);
        return framing.Make(registration.rejection.status, registration.rejection.reason);
    }
    if (!m_limiter.Allow(clientAddress)) {
        m_metrics.CountRefused(Metrics::Refusal::RateLimited);
        return framing.Make(429, "Too many registrations from this address, try again later");
    }
    // The writer calls back once the row is durable.
    m_service.Register(std::move(*registration.value),
                       [this, later = std::move(later), framing](bool stored) {
                           if (stored)
                               m_metrics.CountStored();
                           else
                               m_metrics.CountRefused(Metrics::Refusal::NotStored);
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
    const auto page = ParseListQuery(query);
    if (!page.value)
        return framing.Make(page.rejection.status, page.rejection.reason);
    const ListQuery list = *page.value;
    const auto render = [framing](PageView view) {
        Answer answer = framing.Make(view.status, view.status == 200 ? "OK" : "Not Found",
                                     std::move(view.html), "text/html; charset=utf-8");
        answer.playerText = true;
        return answer;
    };
    // The first pages (the ones people look at) come from the copy of the top, so they never
    // wait behind deep pages, whatever the number of those. A period is read from the database
    // like a deep page; a name search too, but mostly from the service's index of names; a
    // player's page through the database's index of names.
    if (auto view = PageFromCopy(m_service, list, std::time(nullptr)))
        return render(std::move(*view));
    if (m_pagesQueued.fetch_add(1) >= kMaxPagesQueued) {
        --m_pagesQueued;
        return framing.Make(503, "Too many page requests, try again later");
    }
    boost::asio::post(m_pages, [this, list, render, framing, later = std::move(later)] {
        Answer answer;
        try {
            answer = render(PageRead(m_service, list, std::time(nullptr)));
        } catch (const std::exception &e) {
            Log(Severity::Error, std::string("the ranking page failed: ") + e.what());
            answer = framing.Make(503, "The ranking cannot be read now, try again later");
        }
        --m_pagesQueued;
        later(std::move(answer));
    });
    return std::nullopt;
}

std::optional<Answer>
RankingRouter::Conditional(const Request &request, const std::string &tag, const Framing &framing,
                           Later later, const std::function<std::optional<Answer>(Later)> &produce)
{
    const auto mark = [tag](Answer &answer) {
        answer.anyOrigin = true;
        if (answer.status == 200 || answer.status == 304) { // not a refusal
            answer.cacheControl = kRevalidate;
            answer.etag = tag;
        }
    };
    if (NoneMatchNames(HeaderList(request, "If-None-Match"), tag)) {
        Answer answer = framing.Make(304, "Not Modified");
        mark(answer);
        return answer;
    }
    auto answer = produce([mark, later = std::move(later)](Answer produced) {
        mark(produced);
        later(std::move(produced));
    });
    if (answer)
        mark(*answer);
    return answer;
}

std::optional<Answer> RankingRouter::Api(const Request &request, std::string_view path,
                                         std::string_view query, const Framing &framing,
                                         Later later)
{
    const auto frame = [framing](ApiReply reply) {
        Answer answer =
            framing.Make(reply.status, std::move(reply.reason), std::move(reply.body), kJsonType);
        answer.playerText = true;
        return answer;
    };
    const auto parsed = ParseApiQuery(path.substr(kApiDirectory.size()), query);
    if (!parsed.value) {
        Answer answer = frame(ApiRefusal(parsed.rejection.status, parsed.rejection.reason));
        answer.anyOrigin = true;
        return answer;
    }
    const ApiQuery api = *parsed.value;
    // Reads of the database share the page threads and their bound with the deep pages.
    const auto defer = [this](std::function<void()> read) {
        if (m_pagesQueued.fetch_add(1) >= kMaxPagesQueued) {
            --m_pagesQueued;
            return false;
        }
        boost::asio::post(m_pages, [this, read = std::move(read)] {
            read();
            --m_pagesQueued;
        });
        return true;
    };
    const std::string tag = m_api.Tag(api, {request.target().data(), request.target().size()});
    return Conditional(request, tag, framing, std::move(later), [&](Later produced) {
        auto reply = m_api.Get(api, defer, [frame, produced = std::move(produced)](ApiReply r) {
            produced(frame(std::move(r)));
        });
        return reply ? std::optional<Answer>(frame(std::move(*reply))) : std::nullopt;
    });
}
