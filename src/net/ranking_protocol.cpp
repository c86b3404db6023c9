/*
 * Builds request targets for the ranking server and interprets the bodies it returns. Registration
 * values pass through one percent-encoder, so a "&" or "=" inside a text cannot split the query.
 * Everything works on bytes, and no state is kept between calls.
 */
#include "net/ranking_protocol.h"

namespace {

bool IsUnreserved(unsigned char byte)
{
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z')
        || (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
}

} // namespace

std::string EncodeQueryValue(std::string_view cp932Bytes)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(cp932Bytes.size() * 3);
    for (const char c : cp932Bytes) {
        // Where char is signed, a byte from 0x80 up would be negative and index outside hex. Each
        // byte is judged alone, so the two-byte character 0x83 0x41 becomes "%83A".
        const auto byte = static_cast<unsigned char>(c);
        if (IsUnreserved(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

// Cuts at the first two TABs: "1\tABC\t200" gives "1", "ABC" and "200". Fields with no TAB before
// them stay empty, so an empty body gives three empty fields.
RankingRow SplitRankingRow(std::string_view body)
{
    RankingRow row;
    const std::size_t first = body.find('\t');
    if (first == std::string_view::npos) {
        row.rank = body;
        return row;
    }
    row.rank = body.substr(0, first);
    const std::string_view rest = body.substr(first + 1);
    const std::size_t second = rest.find('\t');
    if (second == std::string_view::npos) {
        row.name = rest;
        return row;
    }
    row.name = rest.substr(0, second);
    row.points = rest.substr(second + 1); // any further TABs stay here
    return row;
}

std::string RankingRowTarget(int index)
{
    return std::string(kRankingDirectory) + std::string(kRowScript)
        + "?num=" + std::to_string(index);
}

std::string RegistrationTarget(uint32_t point, std::string_view name, std::string_view age, int sex,
                               std::string_view comment, uint32_t percent)
{
    // The key order is part of what the ranking server expects; keep it.
    return std::string(kRankingDirectory) + std::string(kRegisterScript)
        + "?point=" + EncodeQueryValue(std::to_string(point)) + "&name=" + EncodeQueryValue(name)
        + "&age=" + EncodeQueryValue(age) + "&sex=" + EncodeQueryValue(std::to_string(sex))
        + "&comment=" + EncodeQueryValue(comment)
        + "&percent=" + EncodeQueryValue(std::to_string(percent));
}

bool IsRegistrationAccepted(std::string_view body)
{
    // Even a trailing line break after the text makes this false.
    return body == "OK.";
}
