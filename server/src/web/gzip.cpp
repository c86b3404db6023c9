#include "web/gzip.h"

#include "net/text.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <zlib.h>

namespace {

// The q-value of one list item's parameters ("; q=0.5"); 1 when there is none.
double QValue(std::string_view params)
{
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string_view param = Trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
        if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
            const std::string value(Trim(param.substr(2)));
            try {
                return std::stod(value);
            } catch (const std::exception &) {
                return 0;
            }
        }
    }
    return 1;
}

} // namespace

bool AcceptsGzip(std::string_view acceptEncoding)
{
    std::optional<double> gzip, any;
    while (!acceptEncoding.empty()) {
        const std::size_t comma = acceptEncoding.find(',');
        const std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const std::size_t semi = item.find(';');
        const std::string_view coding = Trim(item.substr(0, semi));
        const double q = semi == std::string_view::npos ? 1.0 : QValue(item.substr(semi + 1));
        if (EqualsIgnoringCase(coding, "gzip") || EqualsIgnoringCase(coding, "x-gzip"))
            gzip = q;
        else if (coding == "*")
            any = q;
    }
    return gzip ? *gzip > 0 : any && *any > 0;
}

std::string Gzip(std::string_view body)
{
    z_stream stream {};
    // 15 window bits plus 16: the gzip wrapper. Level 6, zlib's default: a 36 KB page in well
    // under a millisecond, to about a sixth of its size.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zlib cannot start a gzip stream");
    std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(body.data()));
    stream.avail_in = static_cast<uInt>(body.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int done = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (done != Z_STREAM_END)
        throw std::runtime_error("zlib could not finish a gzip stream");
    return out;
}

std::string GzipTag(std::string_view tag)
{
    // "abc" becomes "abc-gz"; the quotes stay outermost.
    if (tag.size() >= 2 && tag.back() == '"')
        return std::string(tag.substr(0, tag.size() - 1)) + "-gz\"";
    return std::string(tag) + "-gz";
}
