// Set-Cookie and Set-Cookie2 values, one a line, received for a few hosts and paths, then the
// Cookie header asked for each of them, at a fixed time.
#include "net/cookie_store.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace {

struct Place
{
    std::string_view host;
    std::string_view path;
};
constexpr std::array<Place, 4> kPlaces {{{"localhost", "/hakodrop_ranking/get_top30ranking.php"},
                                         {"www.Example.com", "/a/b"},
                                         {"127.0.0.1", "/"},
                                         {"example.com", ""}}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const auto now = CookieStore::TimePoint(std::chrono::seconds(1800000000));
    CookieStore store;
    std::string_view text(reinterpret_cast<const char *>(data), size);
    unsigned line = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        // The line's first byte picks the place and the header's version.
        const std::string_view value = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const uint8_t choice = value.empty() ? 0 : static_cast<uint8_t>(value.front());
        const Place &place = kPlaces[choice % kPlaces.size()];
        store.Receive(value.empty() ? value : value.substr(1), (choice & 4) != 0, place.host,
                      place.path, now + std::chrono::seconds(line++));
    }
    for (const Place &place : kPlaces)
        store.HeaderFor(place.host, place.path, now);
    return 0;
}
