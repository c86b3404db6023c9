// Responses of any shape, handed out in pieces of sizes the input chooses, read as the client
// reads them: heads with their cookies, then bodies by their framing, several on one connection.
#include "net/cookie_store.h"
#include "net/http_error.h"
#include "net/response_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace {

// Gives out the bytes in pieces whose sizes cycle through the eight bits of pattern, then reports
// the connection closed.
class PieceSource final : public ByteSource
{
public:
    PieceSource(std::string_view bytes, uint8_t pattern)
        : m_bytes(bytes)
        , m_pattern(pattern)
    {
    }
    std::size_t ReadSome(char *data, std::size_t size) override
    {
        const bool big = (m_pattern >> (m_reads++ % 8)) & 1;
        const std::size_t piece = std::min({size, m_bytes.size(), big ? size : std::size_t(1)});
        std::memcpy(data, m_bytes.data(), piece);
        m_bytes.remove_prefix(piece);
        return piece;
    }

private:
    std::string_view m_bytes;
    uint8_t m_pattern;
    unsigned m_reads = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    PieceSource source({reinterpret_cast<const char *>(data) + 2, size - 2}, data[0]);
    ResponseReader reader(source);
    // A small cap now and then, so the over-the-cap paths are reached with small inputs.
    if (data[1] != 0)
        reader.SetMaxBodySize(data[1]);
    CookieStore cookies;
    try {
        for (int response = 0; response < 4; ++response) {
            const ResponseHead head = reader.ReadHead(cookies, "Example.com", "/dir/page.php");
            head.SaysClose();
            if (head.IsFailure()) {
                try {
                    FailStatus(head);
                } catch (const HttpError &) {
                }
            }
            reader.ReadBody(head);
            if (!reader.HasBuffered())
                break;
        }
    } catch (const HttpError &) {
    }
    cookies.HeaderFor("example.com", "/dir/page.php");
    return 0;
}
