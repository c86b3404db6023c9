#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class CookieStore;

// Where the reader gets a response's bytes: the client's socket under its time limits, or plain
// strings in a test.
class ByteSource
{
public:
    virtual ~ByteSource() = default;
    // Reads between 1 and size bytes into data; 0 means the peer closed the connection. Throws
    // HttpError when a time limit passes or the socket fails.
    virtual std::size_t ReadSome(char *data, std::size_t size) = 0;
};

enum class BodyFraming { None, Length, Chunked, UntilClose };

// The status line and the header lines of one response.
struct ResponseHead
{
    std::string statusLine; // as received, without its line end
    int status = -1; // -1 when the second word of the status line is not a number
    std::vector<std::pair<std::string, std::string>> headers; // names as received, values trimmed

    // The first header of that name (compared without regard to case).
    std::optional<std::string_view> Header(std::string_view name) const;
    // A "Connection" or "Proxy-Connection" header lists "close".
    bool SaysClose() const;
    // A redirect, or any status outside 200 to 299.
    bool IsFailure() const;
    BodyFraming Framing() const;
};

// Throws the HttpError that reports a failure status.
[[noreturn]] void FailStatus(const ResponseHead &head);

// Reads HTTP/1.1 responses from one connection: status line and headers (bare LF accepted, each
// line limited), cookies into a store, and the body by its framing, within a size cap. Bytes read
// beyond one response stay buffered for the next one on the same connection.
class ResponseReader
{
public:
    // Longest status, header or chunk-size line, its line end not counted.
    static constexpr std::size_t kMaxLineLength = 16384;
    // Longest head (status line and header lines, line ends not counted), as browsers allow:
    // beyond it a server that sends header lines without end would fill the memory, since each
    // line is kept until the head is complete.
    static constexpr std::size_t kMaxResponseHeadBytes = 256 * 1024;

    explicit ResponseReader(ByteSource &source);

    // Largest body accepted; a few MiB unless set.
    void SetMaxBodySize(std::size_t bytes);

    // Status line and headers up to the empty line, within kMaxResponseHeadBytes; a 100 response is
    // passed over. The cookies of every response read go into cookies, as received for a
    // request to host and path.
    ResponseHead ReadHead(CookieStore &cookies, std::string_view host, std::string_view path);
    // The body that follows head, by its framing. An HttpError thrown while reading it carries
    // the body bytes that had arrived.
    std::string ReadBody(const ResponseHead &head);

    // Bytes received and not yet read as part of a response.
    bool HasBuffered() const;
    // For a new connection: bytes read ahead belong to the old one.
    void DropBuffered();

private:
    std::optional<std::string> ReadLine();
    bool Fill(std::size_t most);
    void ReadExactly(std::string &body, std::size_t count);
    void ReadChunked(std::string &body);
    void ReadUntilClose(std::string &body);
    [[noreturn]] void FailTooLarge() const;

    ByteSource &m_source;
    std::string m_buffer; // never more than one line and its line end
    std::size_t m_maxBody;
};
