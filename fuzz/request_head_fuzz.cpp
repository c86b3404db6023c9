// Request heads as the ranking server reads them (Beast's parser with the server's limits), and
// each one that parses handed to the router, over an SQLite database. Answers that come
// later (registrations, pages) are waited for, so every input finishes its own work.
#include "http/ranking_router.h"
#include "storage/storage_factory.h"

#include <boost/beast/http/parser.hpp>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <future>

namespace http = boost::beast::http;

namespace {

// An SQLite database of this process's own, removed at its end.
class Database
{
public:
    Database()
        : m_directory(std::filesystem::temp_directory_path()
                      / ("hakodrop-fuzz-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_directory);
    }
    ~Database() { std::filesystem::remove_all(m_directory); }
    std::string Path() const { return (m_directory / "ranking.sqlite3").string(); }

private:
    std::filesystem::path m_directory;
};

RankingRouter &Router()
{
    static const Database database;
    // The rate limit of a default server keeps the stored entries few over millions of inputs.
    static RankingService service(OpenStorage(database.Path()), RankingService::Options {});
    static Metrics metrics;
    static RankingRouter router(service, RouterOptions {}, metrics);
    return router;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    http::request_parser<http::empty_body, HeadAllocator<char>> parser;
    parser.header_limit(kMaxRequestHeadBytes);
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
