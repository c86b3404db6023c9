#pragma once

#include <string>
#include <string_view>

// Compression of the page and the API for clients that ask for it.

// Whether an Accept-Encoding value (a list, with q-values) accepts gzip: "gzip" or "*" with a
// q-value above 0, and gzip not refused with q=0 by name.
bool AcceptsGzip(std::string_view acceptEncoding);

// body in the gzip format (RFC 1952).
std::string Gzip(std::string_view body);

// The entity tag of the gzip form of the answer tag names: the tag of a representation differs
// with its content coding, and the weak comparison of If-None-Match must not mix them.
std::string GzipTag(std::string_view tag);
