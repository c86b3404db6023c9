// Request heads as the ranking server reads them (Beast's parser with the server's limits), and
// each one that parses handed to the router, over a ranking held in memory. Answers that come
// later (registrations, pages) are waited for, so every input finishes its own work.
#include "ranking_order.h"
#include "ranking_router.h"

#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cstdint>
#include <future>
#include <mutex>

namespace http = boost::beast::http;

namespace {

// The limits of ranking_server.cpp's sessions.
constexpr std::size_t kMaxHeadBytes = 8192;

// Enough of a database for the router: entries in a vector, read in ranking order.
class MemoryStorage final : public Storage
{
public:
    uint64_t InsertBatch(const std::vector<NewEntry> &entries, std::vector<int64_t> &ids) override
    {
        const std::lock_guard lock(m_mutex);
        ids.clear();
        for (const NewEntry &entry : entries) {
            m_entries.push_back({static_cast<int64_t>(m_entries.size()) + 1, entry.registration,
                                 entry.registeredAtMs, false});
            ids.push_back(m_entries.back().id);
        }
        return ++m_version;
    }
    RankingSlice Ranked(int64_t offset, int64_t limit) override
    {
        const std::lock_guard lock(m_mutex);
        std::vector<StoredEntry> sorted = m_entries;
        std::sort(sorted.begin(), sorted.end(), [](const StoredEntry &a, const StoredEntry &b) {
            return RanksBefore(a.registration.points, a.registeredAtMs, a.id, b.registration.points,
                               b.registeredAtMs, b.id);
        });
        RankingSlice slice;
        slice.version = m_version;
        slice.visible = static_cast<int64_t>(sorted.size());
        slice.offset = offset;
        for (int64_t i = offset; i < slice.visible && i < offset + limit; ++i)
            slice.entries.push_back(sorted[static_cast<std::size_t>(i)]);
        if (!slice.entries.empty())
            slice.aboveFirst = std::count_if(sorted.begin(), sorted.end(), [&](const auto &e) {
                return e.registration.points > slice.entries.front().registration.points;
            });
        return slice;
    }
    uint64_t Version() override
    {
        const std::lock_guard lock(m_mutex);
        return m_version;
    }
    std::vector<StoredEntry> Newest(int64_t, int64_t) override { return {}; }
    bool SetHidden(int64_t, bool) override { return false; }

private:
    std::mutex m_mutex;
    std::vector<StoredEntry> m_entries;
    uint64_t m_version = 0;
};

RankingRouter &Router()
{
    // The rate limit of a default server keeps the stored entries few over millions of inputs.
    static RankingService service(std::make_unique<MemoryStorage>(), RankingService::Options {});
    static RankingRouter router(service, 30);
    return router;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kMaxHeadBytes);
    parser.body_limit(0);
    parser.eager(true);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(data, size), ec);
    if (ec || !parser.is_done())
        return 0;
    std::promise<Answer> later;
    auto future = later.get_future();
    auto answer = Router().Route(parser.get(), "192.0.2.1",
                                 [&later](Answer a) { later.set_value(std::move(a)); });
    std::string wire;
    (answer ? *answer : future.get()).AppendWire(wire);
    return 0;
}
