#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The cookies one HTTP client has received, in memory only. Matching follows RFC 6265 in a
// simple form: host-only and Domain cookies (no public-suffix list), default and explicit paths,
// Max-Age before Expires, an expired cookie deletes its stored namesake. Secure cookies are kept
// but never sent, since the client speaks plain HTTP only.
class CookieStore
{
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // One "Set-Cookie" header value received for a request to host and path. A "Set-Cookie2"
    // value may list several cookies separated by commas: pass setCookie2 for those.
    void receive(std::string_view headerValue, bool setCookie2, std::string_view host,
                 std::string_view path, TimePoint now = std::chrono::system_clock::now());
    // The value of the "Cookie" header for a request to host and path ("a=1; b=2"), empty when
    // no stored cookie applies.
    std::string headerFor(std::string_view host, std::string_view path,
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
    void receiveOne(std::string_view text, std::string_view host, std::string_view path,
                    TimePoint now);

    std::vector<Cookie> m_cookies; // in order of creation
};
