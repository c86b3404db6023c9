#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Conditional requests for the page and the API. A view's entity tag is made from the ranking's
// change counter as the copy in memory knows it, so a client that polls with If-None-Match is
// answered 304 without a database read while nothing has changed.

// Clients may keep an answer but must ask again before each use (with its tag).
inline constexpr const char *kRevalidate = "no-cache";

// This build's version, which every tag takes in by default.
extern const char *const kServerVersion;

// The tag of what target shows while the change counter stands at version. since is anything
// else the answer depends on that can move while the counter stands: the start of a period,
// which moves at midnight; 0 when nothing does. The server's version is in every tag: a newer
// server may show the same ranking otherwise.
std::string EntityTag(uint64_t version, std::string_view target, int64_t since = 0,
                      std::string_view serverVersion = kServerVersion);

// Whether an If-None-Match value (a list of tags, or "*") names tag, by the weak comparison that
// header uses (W/ is ignored).
bool NoneMatchNames(std::string_view ifNoneMatch, std::string_view tag);
