#include "net/response_reader.h"

#include "net/cookie_store.h"
#include "net/cp932_text.h"
#include "net/http_error.h"
#include "net/text.h"

#include <algorithm>
#include <array>
#include <limits>

namespace {

// A ranking row or a registration answer is a few dozen bytes; this only stops a runaway
// server from filling the memory.
constexpr std::size_t kDefaultMaxBodySize = 4 * 1024 * 1024;
// What the buffer may hold while a line is read: the longest line and its CR LF.
constexpr std::size_t kMaxBuffered = ResponseReader::kMaxLineLength + 2;

[[noreturn]] void Fail(const std::string &message)
{
    throw HttpError(message);
}

// "close" among the comma-separated options of a Connection or Proxy-Connection value.
bool HasCloseToken(std::string_view value)
{
    while (true) {
        const std::size_t comma = value.find(',');
        if (EqualsIgnoringCase(Trim(value.substr(0, comma)), "close"))
            return true;
        if (comma == std::string_view::npos)
            return false;
        value.remove_prefix(comma + 1);
    }
}

// The second space-separated word of the status line; -1 when it is not a number.
int StatusCodeOf(std::string_view statusLine)
{
    const std::size_t start = statusLine.find(' ');
    if (start == std::string_view::npos)
        return -1;
    const std::string_view rest = statusLine.substr(start + 1);
    const std::string_view word = rest.substr(0, rest.find(' '));
    if (word.empty() || word.size() > 9
        || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    return std::stoi(std::string(word));
}

// The Content-Length value: -1 when it is missing or not a number, and beyond any cap when it
// has too many digits to hold.
long long ContentLengthOf(const ResponseHead &head)
{
    const auto value = head.Header("Content-Length");
    if (!value)
        return -1;
    const std::string_view text = Trim(*value);
    if (text.empty()
        || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    if (text.size() > 18)
        return std::numeric_limits<long long>::max();
    return std::stoll(std::string(text));
}

} // namespace

std::optional<std::string_view> ResponseHead::Header(std::string_view name) const
{
    for (const auto &[key, value] : headers)
        if (EqualsIgnoringCase(key, name))
            return std::string_view(value);
    return std::nullopt;
}

bool ResponseHead::SaysClose() const
{
    for (const auto &[key, value] : headers)
        if ((EqualsIgnoringCase(key, "Connection") || EqualsIgnoringCase(key, "Proxy-Connection"))
            && HasCloseToken(value))
            return true;
    return false;
}

bool ResponseHead::IsFailure() const
{
    // Redirects are never followed: they fail like any status outside 2xx.
    const bool redirect = (status >= 300 && status <= 399 && status != 304) || Header("Location");
    return redirect || status < 200 || status > 299;
}

BodyFraming ResponseHead::Framing() const
{
    if (status == 204 || status == 304 || (status >= 100 && status < 200))
        return BodyFraming::None;
    const long long contentLength = ContentLengthOf(*this);
    if (contentLength >= 1)
        return BodyFraming::Length;
    if (const auto encoding = Header("Transfer-Encoding");
        encoding && ContainsIgnoringCase(*encoding, "chunked"))
        return BodyFraming::Chunked;
    if (contentLength == 0)
        return BodyFraming::None;
    return BodyFraming::UntilClose;
}

// A failure status is reported by its status line as received; an empty one (status -1 like
// any line without a number) would leave the error box without a word.
void FailStatus(const ResponseHead &head)
{
    if (head.statusLine.empty())
        Fail("Empty status line in the server's response.");
    Fail(Cp932ToUtf8Lenient(head.statusLine));
}

ResponseReader::ResponseReader(ByteSource &source)
    : m_source(source)
    , m_maxBody(kDefaultMaxBodySize)
{
}

void ResponseReader::SetMaxBodySize(std::size_t bytes)
{
    m_maxBody = bytes;
}

bool ResponseReader::HasBuffered() const
{
    return !m_buffer.empty();
}

void ResponseReader::DropBuffered()
{
    m_buffer.clear();
}

// Appends what the source gives, at most `most` bytes; false when the peer has closed.
bool ResponseReader::Fill(std::size_t most)
{
    const std::size_t start = m_buffer.size();
    m_buffer.resize(start + most);
    const std::size_t got = m_source.ReadSome(m_buffer.data() + start, most);
    m_buffer.resize(start + got);
    return got > 0;
}

// Reads one line and returns it without its LF and a CR right before it. Returns nullopt when
// the server closed the connection before the line ended.
std::optional<std::string> ResponseReader::ReadLine()
{
    std::size_t end;
    while ((end = m_buffer.find('\n')) == std::string::npos) {
        // The buffer is bounded by one line, so a line without an end cannot fill the memory.
        if (m_buffer.size() >= kMaxBuffered)
            Fail("Max line length exceeded.");
        if (!Fill(kMaxBuffered - m_buffer.size())) {
            // The unfinished line belongs to nothing; left buffered, it would pass for bytes of
            // a live connection.
            m_buffer.clear();
            return std::nullopt;
        }
    }
    std::string line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (line.size() > kMaxLineLength)
        Fail("Max line length exceeded.");
    return line;
}

ResponseHead ResponseReader::ReadHead(CookieStore &cookies, std::string_view host,
                                      std::string_view path)
{
    while (true) {
        ResponseHead head;
        auto statusLine = ReadLine();
        if (!statusLine)
            Fail("Connection Closed Gracefully.");
        head.statusLine = std::move(*statusLine);
        head.status = StatusCodeOf(head.statusLine);
        std::size_t headBytes = head.statusLine.size();
        while (true) {
            auto line = ReadLine();
            if (!line) {
                // A failure status is reported as such even when its headers are cut.
                if (head.status != 100 && (head.status < 200 || head.status > 299))
                    FailStatus(head);
                Fail("Connection closed by the server before the end of the response headers.");
            }
            if (line->empty())
                break;
            headBytes += line->size();
            if (headBytes > kMaxResponseHeadBytes)
                Fail("The server's response headers exceed the limit of "
                     + std::to_string(kMaxResponseHeadBytes) + " bytes.");
            const std::size_t colon = line->find(':');
            if (colon == std::string::npos)
                continue; // not a header; nothing to learn from it
            head.headers.emplace_back(line->substr(0, colon),
                                      std::string(Trim(std::string_view(*line).substr(colon + 1))));
        }
        for (const auto &[name, value] : head.headers) {
            const bool version2 = EqualsIgnoringCase(name, "Set-Cookie2");
            if (version2 || EqualsIgnoringCase(name, "Set-Cookie"))
                cookies.Receive(value, version2, host, path);
        }
        if (head.status != 100)
            return head;
    }
}

void ResponseReader::FailTooLarge() const
{
    Fail("The server's response body exceeds the limit of " + std::to_string(m_maxBody)
         + " bytes.");
}

// Appends exactly count bytes of body, taking the bytes already buffered first. The body holds
// only bytes received, so that a failure part-way leaves what did arrive.
void ResponseReader::ReadExactly(std::string &body, std::size_t count)
{
    const std::size_t buffered = std::min(count, m_buffer.size());
    body.append(m_buffer, 0, buffered);
    m_buffer.erase(0, buffered);
    std::size_t left = count - buffered;
    std::array<char, 8192> chunk;
    while (left > 0) {
        const std::size_t got = m_source.ReadSome(chunk.data(), std::min(left, chunk.size()));
        if (got == 0)
            Fail("Connection closed by the server before the end of the response body.");
        body.append(chunk.data(), got);
        left -= got;
    }
}

void ResponseReader::ReadUntilClose(std::string &body)
{
    body += m_buffer;
    m_buffer.clear();
    if (body.size() > m_maxBody)
        FailTooLarge();
    std::array<char, 8192> chunk;
    while (const std::size_t got = m_source.ReadSome(chunk.data(), chunk.size())) {
        body.append(chunk.data(), got);
        if (body.size() > m_maxBody)
            FailTooLarge();
    }
}

void ResponseReader::ReadChunked(std::string &body)
{
    while (true) {
        const auto sizeLine = ReadLine();
        if (!sizeLine)
            Fail("Connection closed by the server before the end of the response body.");
        // Chunk extensions after ";" carry nothing for us.
        const std::string_view digits =
            Trim(std::string_view(*sizeLine).substr(0, sizeLine->find(';')));
        std::size_t size = 0;
        if (digits.empty())
            Fail("Invalid chunk size in the server's response.");
        for (const char c : digits) {
            const int value = HexDigitValue(c);
            if (value < 0)
                Fail("Invalid chunk size in the server's response.");
            if (size > (m_maxBody >> 4))
                FailTooLarge();
            size = size * 16 + static_cast<std::size_t>(value);
        }
        if (size == 0)
            break;
        if (size > m_maxBody - body.size())
            FailTooLarge();
        ReadExactly(body, size);
        if (!ReadLine()) // the line end after the chunk's data
            Fail("Connection closed by the server before the end of the response body.");
    }
    // Trailer fields, up to the empty line; a server that closes instead ends them too.
    while (true) {
        const auto line = ReadLine();
        if (!line || line->empty())
            break;
    }
}

std::string ResponseReader::ReadBody(const ResponseHead &head)
{
    std::string body;
    try {
        switch (head.Framing()) {
        case BodyFraming::None:
            break;
        case BodyFraming::Length: {
            const long long length = ContentLengthOf(head);
            if (static_cast<unsigned long long>(length) > m_maxBody)
                FailTooLarge();
            ReadExactly(body, static_cast<std::size_t>(length));
            break;
        }
        case BodyFraming::Chunked:
            ReadChunked(body);
            break;
        case BodyFraming::UntilClose:
            ReadUntilClose(body);
            break;
        }
    } catch (HttpError &error) {
        // The caller may still act on what arrived before the failure.
        error.SetPartialBody(std::move(body));
        throw;
    }
    return body;
}
