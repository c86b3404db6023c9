#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The cookies one HTTP client has received, in memory only. Matching follows RFC 6265 in a
// simple form: host-only and Domain cookies (no public-suffix list), default and explicit paths,
// Max-Age before Expires, an expired cookie deletes its stored namesake. Secure cookies are kept
// but never sent, since the client speaks plain HTTP only.
//
// A server that sends cookies without end cannot fill the memory: a cookie whose name and value
// together exceed kMaxCookieBytes is ignored, and a new cookie that takes a domain past
// kMaxCookiesPerDomain cookies, or the whole store past kMaxTotalBytes (names, values, domains
// and paths), pushes out the oldest cookies of that domain, then of the store. The first two
// are the least that RFC 6265 asks a client to keep; the ranking server sets none.
class CookieStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    static constexpr std::size_t kMaxCookieBytes = 4096;
    static constexpr std::size_t kMaxCookiesPerDomain = 50;
    static constexpr std::size_t kMaxTotalBytes = 64 * 1024;

    // One "Set-Cookie" header value received for a request to host and path. A "Set-Cookie2"
    // value may list several cookies separated by commas: pass setCookie2 for those.
    void Receive(std::string_view headerValue, bool setCookie2, std::string_view host,
                 std::string_view path, TimePoint now = std::chrono::system_clock::now());
    // The value of the "Cookie" header for a request to host and path ("a=1; b=2"), empty when
    // no stored cookie applies.
    std::string HeaderFor(std::string_view host, std::string_view path,
                          TimePoint now = std::chrono::system_clock::now());

private:
    struct Cookie
    {
        std::string name;
        std::string value;
        std::string domain; // lower case, no leading dot
        std::string path;
        bool hostOnly = true;
        bool secure = false;
        bool persistent = false;
        TimePoint expiry {};
    };
    void ReceiveOne(std::string_view text, std::string_view host, std::string_view path,
                    TimePoint now);
    void EvictBeyondCaps(std::string domain); // a copy: the cookie it names may go

    std::vector<Cookie> m_cookies; // in order of creation
};
