#include "web/http_cache.h"

#include "net/text.h"

#include <cstdio>

namespace {

// FNV-1a: spreads the target over the tag; nothing depends on it being hard to invert, the
// counter alone decides freshness.
uint64_t Fnv1a(uint64_t hash, std::string_view bytes)
{
    for (const char c : bytes) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

} // namespace

const char *const kServerVersion = HAKODROP_VERSION;

std::string EntityTag(uint64_t version, std::string_view target, int64_t since,
                      std::string_view serverVersion)
{
    const std::string sinceText = std::to_string(since);
    const uint64_t hash =
        Fnv1a(Fnv1a(Fnv1a(0xcbf29ce484222325ULL, target), sinceText), serverVersion);
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "\"%llx-%016llx\"",
                  static_cast<unsigned long long>(version), static_cast<unsigned long long>(hash));
    return buffer;
}

bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view tag)
{
    if (Trim(ifNoneMatch) == "*")
        return true;
    // Tags are quoted strings without commas inside, so a comma always ends one.
    while (!ifNoneMatch.empty()) {
        const std::size_t comma = ifNoneMatch.find(',');
        std::string_view one = Trim(ifNoneMatch.substr(0, comma));
        ifNoneMatch =
            comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
        if (one.substr(0, 2) == "W/")
            one.remove_prefix(2);
        if (one == tag)
            return true;
    }
    return false;
}
