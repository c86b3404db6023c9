/*
 * Keeps an HTTP client's cookies and builds the Cookie header for each request. Receive cuts a
 * header value into single cookies, and ReceiveOne parses each one, settles its scope and expiry,
 * then adds, replaces or deletes an entry in m_cookies. Each add or replace is followed by
 * EvictBeyondCaps, which drops old entries until the caps hold. HeaderFor purges expired entries,
 * then filters and sorts the rest for one request. Both directions share the same domain matching
 * helper, and all of them rely on m_cookies staying in creation order.
 */
#include "net/cookie_store.h"

#include "net/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

namespace {

using TimePoint = CookieStore::TimePoint;

std::string Lower(std::string_view text)
{
    // Domains are later compared byte by byte, so both sides must be folded. The cast to unsigned
    // char is needed because std::tolower is undefined for negative char values.
    std::string result(text);
    for (char &c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Domain matching never lets a Domain attribute widen an address literal to other hosts.
bool IsAddressLiteral(std::string_view host)
{
    // A colon marks an IPv6 literal, since a host name holds none; digits and dots alone mark
    // IPv4, such as 10.0.0.1.
    return host.find(':') != std::string_view::npos
        || std::all_of(host.begin(), host.end(), [](char c) { return IsDigit(c) || c == '.'; });
}

bool DomainMatches(std::string_view host, std::string_view domain)
{
    if (host == domain)
        return true;
    return host.size() > domain.size() && host.ends_with(domain)
        && host[host.size() - domain.size() - 1] == '.' && !IsAddressLiteral(host);
}

bool PathMatches(std::string_view requestPath, std::string_view cookiePath)
{
    if (requestPath == cookiePath)
        return true;
    // Equal paths are already handled, so a request path with this prefix is longer and the index
    // is valid. Cookie path /foo covers /foo/bar but not /foobar.
    return requestPath.starts_with(cookiePath)
        && (cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/');
}

// The directory of the request path: what a cookie without a Path attribute is scoped to.
std::string DefaultPath(std::string_view requestPath)
{
    if (requestPath.empty() || requestPath.front() != '/')
        return "/";
    // /a/b gives /a and /a/ gives /a as well, while /a has its only slash at 0 and gives the root.
    const std::size_t slash = requestPath.rfind('/');
    if (slash == 0)
        return "/";
    return std::string(requestPath.substr(0, slash));
}

// The lenient date reading that browsers use for Expires: tokens in any order, the first
// hh:mm:ss, day of month, month name and year found.
std::optional<TimePoint> ParseCookieDate(std::string_view text)
{
    const auto delimiter = [](unsigned char c) {
        // The colon, 0x3A, is left out of these ranges so that 08:49:37 stays one token; the
        // hyphen is in them, so 06-Nov-94 splits into three.
        return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40)
            || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    };
    static constexpr std::array<std::string_view, 12> months {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    // Reads 1 to maxDigits digits at the front of token; nullopt when there are fewer than
    // minDigits or more than maxDigits.
    const auto number = [](std::string_view &token, int minDigits,
                           int maxDigits) -> std::optional<int> {
        int digits = 0;
        int value = 0;
        while (digits < static_cast<int>(token.size()) && IsDigit(token[digits])) {
            value = value * 10 + (token[digits] - '0');
            // Stopping at the first digit too many also keeps value small, however long the run of
            // digits is. The token is shortened only on success.
            if (++digits > maxDigits)
                return std::nullopt;
        }
        if (digits < minDigits)
            return std::nullopt;
        token.remove_prefix(digits);
        return value;
    };

    std::optional<int> hour, minute, second, day, month, year;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && delimiter(static_cast<unsigned char>(text[i])))
            ++i;
        std::size_t end = i;
        while (end < text.size() && !delimiter(static_cast<unsigned char>(text[end])))
            ++end;
        const std::string_view token = text.substr(i, end - i);
        i = end;
        if (token.empty())
            continue;

        // Each token is tried as time, day, month and year in that order, and fills the first
        // field still open that it fits. In "Sun, 06 Nov 1994 08:49:37 GMT", Sun and GMT fit none
        // and are dropped.
        if (!hour) {
            // Parsing works on a copy, so a token that fails as a time, such as 06, is still whole
            // for the day test.
            std::string_view rest = token;
            const auto h = number(rest, 1, 2);
            if (h && rest.starts_with(':')) {
                rest.remove_prefix(1);
                const auto m = number(rest, 1, 2);
                if (m && rest.starts_with(':')) {
                    rest.remove_prefix(1);
                    const auto s = number(rest, 1, 2);
                    if (s && (rest.empty() || !IsDigit(rest.front()))) {
                        hour = h, minute = m, second = s;
                        continue;
                    }
                }
            }
        }
        // A four-digit year cannot be taken for the day, because number refuses more than two
        // digits. A two-digit year is read as one only after the day has been found.
        if (!day) {
            std::string_view rest = token;
            const auto d = number(rest, 1, 2);
            if (d && (rest.empty() || !IsDigit(rest.front()))) {
                day = d;
                continue;
            }
        }
        if (!month && token.size() >= 3) {
            // Only the first three letters count, so November matches nov at index 10 and becomes
            // month 11.
            const auto found =
                std::find_if(months.begin(), months.end(), [&](std::string_view name) {
                    return EqualsIgnoringCase(token.substr(0, 3), name);
                });
            if (found != months.end()) {
                month = static_cast<int>(found - months.begin()) + 1;
                continue;
            }
        }
        if (!year) {
            std::string_view rest = token;
            const auto y = number(rest, 2, 4);
            if (y && (rest.empty() || !IsDigit(rest.front()))) {
                year = y;
                continue;
            }
        }
    }
    // Minute and second need no test of their own: they are set together with hour.
    if (!hour || !day || !month || !year)
        return std::nullopt;
    // Two-digit years pivot at 70: 94 becomes 1994 and 25 becomes 2025. Three-digit years stay as
    // they are and fail the 1601 test below.
    int fullYear = *year;
    if (fullYear >= 70 && fullYear <= 99)
        fullYear += 1900;
    else if (fullYear <= 69)
        fullYear += 2000;
    if (fullYear < 1601 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const std::chrono::year_month_day date {std::chrono::year(fullYear),
                                            std::chrono::month(static_cast<unsigned>(*month)),
                                            std::chrono::day(static_cast<unsigned>(*day))};
    // Rejects days the month does not have, such as 31 February, before they are turned into a
    // time.
    if (!date.ok())
        return std::nullopt;
    const std::chrono::sys_seconds when = std::chrono::sys_days(date) + std::chrono::hours(*hour)
        + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
    // The clock counts nanoseconds, which reach only from 1677 to 2262: a date beyond either end
    // is held there, where it still tells an expired cookie from a lasting one, instead of
    // overflowing into some other date.
    if (when >= std::chrono::floor<std::chrono::seconds>(TimePoint::max()))
        return TimePoint::max();
    if (when <= std::chrono::ceil<std::chrono::seconds>(TimePoint::min()))
        return TimePoint::min();
    return std::chrono::time_point_cast<TimePoint::duration>(when);
}

// Max-Age: an optional "-" and digits; anything else is ignored.
std::optional<long long> ParseMaxAge(std::string_view text)
{
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    // A lone "-" leaves no digits and is refused, as is a leading "+".
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), IsDigit))
        return std::nullopt;
    if (negative)
        return 0; // every delta up to zero means "expire now"
    constexpr long long cap = 400LL * 24 * 3600; // longer ages are capped, as browsers do
    long long value = 0;
    for (const char c : digits) {
        // Returning as soon as the cap of 34,560,000 seconds is passed keeps this product from
        // overflowing on any number of digits.
        value = value * 10 + (c - '0');
        if (value > cap)
            return cap;
    }
    return value;
}

} // namespace

void CookieStore::Receive(std::string_view headerValue, bool setCookie2, std::string_view host,
                          std::string_view path, TimePoint now)
{
    if (!setCookie2) {
        // Expires dates hold commas, so a Set-Cookie value is always one cookie.
        ReceiveOne(headerValue, host, path, now);
        return;
    }
    bool quoted = false;
    std::size_t start = 0;
    // The loop runs one step past the last character so that the end closes the final cookie as a
    // comma would. In a="1,2",b=3 the quoted comma is skipped and the pieces are a="1,2" and b=3.
    // Empty pieces do no harm: ReceiveOne drops text without "=".
    for (std::size_t i = 0; i <= headerValue.size(); ++i) {
        if (i < headerValue.size() && headerValue[i] == '"')
            quoted = !quoted;
        if (i == headerValue.size() || (headerValue[i] == ',' && !quoted)) {
            ReceiveOne(headerValue.substr(start, i - start), host, path, now);
            start = i + 1;
        }
    }
}

void CookieStore::ReceiveOne(std::string_view text, std::string_view host, std::string_view path,
                             TimePoint now)
{
    const std::size_t pairEnd = std::min(text.find(';'), text.size());
    const std::string_view pair = text.substr(0, pairEnd);
    // The first "=" splits the pair, so a=b=c has the name a and the value b=c.
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos)
        return;
    Cookie cookie;
    cookie.name = Trim(pair.substr(0, equals));
    cookie.value = Trim(pair.substr(equals + 1));
    if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxCookieBytes)
        return;

    const std::string requestHost = Lower(host);
    // Attributes are only collected in the loop and applied after it, so their order does not
    // matter. Of repeated ones the last usable value wins; an unreadable date or age leaves an
    // earlier one standing.
    std::optional<TimePoint> expires;
    std::optional<long long> maxAge;
    std::string domain;
    std::string cookiePath;
    std::string_view attributes = text.substr(pairEnd);
    // At the top of each pass attributes begins with ";", because both cuts stop at one or at the
    // end of the text.
    while (!attributes.empty()) {
        attributes.remove_prefix(1); // the ";"
        const std::size_t end = std::min(attributes.find(';'), attributes.size());
        const std::string_view attribute = attributes.substr(0, end);
        attributes.remove_prefix(end);
        const std::size_t eq = attribute.find('=');
        const std::string_view name = Trim(attribute.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : Trim(attribute.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2); // Set-Cookie2 quotes its attributes
        if (EqualsIgnoringCase(name, "expires")) {
            if (const auto date = ParseCookieDate(value))
                expires = date;
        } else if (EqualsIgnoringCase(name, "max-age")) {
            if (const auto age = ParseMaxAge(value))
                maxAge = age;
        } else if (EqualsIgnoringCase(name, "domain")) {
            if (!value.empty())
                domain = Lower(value.starts_with('.') ? value.substr(1) : value);
        } else if (EqualsIgnoringCase(name, "path")) {
            cookiePath = value;
        } else if (EqualsIgnoringCase(name, "secure")) {
            cookie.secure = true;
        }
    }

    // Max-Age wins over Expires wherever each stood. An age of zero becomes the earliest time, so
    // the cookie counts as expired at any now. With neither attribute the cookie stays
    // non-persistent and never expires by time.
    if (maxAge) {
        cookie.persistent = true;
        cookie.expiry = *maxAge <= 0 ? TimePoint::min() : now + std::chrono::seconds(*maxAge);
    } else if (expires) {
        cookie.persistent = true;
        cookie.expiry = *expires;
    }
    if (!domain.empty()) {
        if (!DomainMatches(requestHost, domain))
            return; // a server may not set cookies for hosts outside its own domain
        cookie.hostOnly = false;
        cookie.domain = domain;
    } else {
        cookie.hostOnly = true;
        cookie.domain = requestHost;
    }
    cookie.path = cookiePath.starts_with('/') ? cookiePath : DefaultPath(path);

    // Name, domain and path together identify a cookie. hostOnly is not part of the key, so a
    // host-only cookie and a Domain cookie for the same domain replace each other.
    const auto same = std::find_if(m_cookies.begin(), m_cookies.end(), [&](const Cookie &c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    const bool expired = cookie.persistent && cookie.expiry <= now;
    if (same == m_cookies.end()) {
        if (!expired) {
            m_cookies.push_back(std::move(cookie));
            // The domain is read from the stored element, since cookie has just been moved from.
            EvictBeyondCaps(m_cookies.back().domain);
        }
    } else if (expired) {
        m_cookies.erase(same);
    } else {
        *same = std::move(cookie); // keeps its place, and so its creation order
        // The count is unchanged here, but a longer value can still push the store past its byte
        // cap.
        EvictBeyondCaps(same->domain);
    }
}

// The store is in order of creation, so the oldest cookies are the first ones found.
void CookieStore::EvictBeyondCaps(std::string domain)
{
    const auto inDomain = [&domain](const Cookie &c) {
        return c.domain == domain;
    };
    // Each call follows a single add or replacement, so a domain is at most one cookie over and
    // one erase is enough.
    if (std::count_if(m_cookies.begin(), m_cookies.end(), inDomain)
        > static_cast<std::ptrdiff_t>(kMaxCookiesPerDomain))
        m_cookies.erase(std::find_if(m_cookies.begin(), m_cookies.end(), inDomain));
    const auto bytesOf = [](const Cookie &c) {
        return c.name.size() + c.value.size() + c.domain.size() + c.path.size();
    };
    std::size_t total = 0;
    for (const Cookie &cookie : m_cookies)
        total += bytesOf(cookie);
    // With 65,600 bytes stored and an oldest cookie of 100, one step brings the total to 65,500,
    // under the cap of 65,536. The total reaches zero once every cookie is subtracted, so oldest
    // cannot run past the end.
    auto oldest = m_cookies.begin();
    while (total > kMaxTotalBytes)
        total -= bytesOf(*oldest++);
    m_cookies.erase(m_cookies.begin(), oldest);
}

std::string CookieStore::HeaderFor(std::string_view host, std::string_view path, TimePoint now)
{
    // The purge must come before the pointers below are collected, since erasing moves the
    // elements they would point to.
    std::erase_if(m_cookies, [now](const Cookie &c) { return c.persistent && c.expiry <= now; });
    const std::string requestHost = Lower(host);
    std::vector<const Cookie *> matching;
    for (const Cookie &cookie : m_cookies) {
        const bool hostOk = cookie.hostOnly ? requestHost == cookie.domain
                                            : DomainMatches(requestHost, cookie.domain);
        if (hostOk && !cookie.secure && PathMatches(path, cookie.path))
            matching.push_back(&cookie);
    }
    // More specific paths first, then older cookies first.
    std::stable_sort(matching.begin(), matching.end(), [](const Cookie *a, const Cookie *b) {
        // Only the path length is compared; the stable sort keeps creation order among equals. A
        // cookie b=2 for /docs therefore precedes an older a=1 for /, giving "b=2; a=1".
        return a->path.size() > b->path.size();
    });
    std::string header;
    for (const Cookie *cookie : matching) {
        if (!header.empty())
            header += "; ";
        header += cookie->name + "=" + cookie->value;
    }
    return header;
}
