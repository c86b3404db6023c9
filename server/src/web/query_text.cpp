#include "web/query_text.h"

#include "net/cp932_text.h"
#include "net/ranking_protocol.h"
#include "web/json_writer.h"

#include <algorithm>
#include <iconv.h>
#include <stdexcept>

namespace {

bool Ascii(std::string_view bytes)
{
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string Lowered(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace

std::optional<QueryCharset> ParseQueryCharset(std::string_view value)
{
    const std::string lowered = Lowered(value);
    if (lowered == "cp932" || lowered == "shift_jis" || lowered == "windows-31j")
        return QueryCharset::Cp932;
    if (lowered == "utf-8" || lowered == "utf8")
        return QueryCharset::Utf8;
    return std::nullopt;
}

std::optional<std::string> Utf8ToCp932(std::string_view utf8)
{
    const iconv_t cd = iconv_open("CP932", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv has no CP932 converter");
    std::string out(utf8.size() * 2, '\0'); // a character is never longer in CP932
    char *in = const_cast<char *>(utf8.data());
    std::size_t inLeft = utf8.size();
    char *to = out.data();
    std::size_t outLeft = out.size();
    const bool whole = iconv(cd, &in, &inLeft, &to, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (!whole)
        return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
}

std::optional<QueryName> NameFromQuery(std::string_view bytes, QueryCharset charset)
{
    if (charset == QueryCharset::Cp932 || Ascii(bytes))
        return QueryName {std::string(bytes), true};
    const auto points = DecodeUtf8(bytes);
    if (!points) {
        if (charset == QueryCharset::Utf8)
            return std::nullopt;
        return QueryName {std::string(bytes), true};
    }
    if (auto cp932 = Utf8ToCp932(bytes))
        return QueryName {std::move(*cp932), true};
    if (charset == QueryCharset::Unmarked)
        return QueryName {std::string(bytes), true}; // UTF-8 no player could type: old CP932
    return QueryName {Utf32ToCp932(*points), false};
}

std::string NameQueryValue(std::string_view cp932)
{
    std::string value = EncodeQueryValue(cp932);
    if (!Ascii(cp932))
        value += "&amp;cs=cp932";
    return value;
}
