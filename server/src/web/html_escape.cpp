#include "web/html_escape.h"

std::string EscapeHtml(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            // U+2400 + byte (U+2421 for DEL) in UTF-8: E2 90 80+.
            const unsigned picture = byte == 0x7F ? 0x21 : byte;
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + picture);
            continue;
        }
        if (byte == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F
            && static_cast<unsigned char>(utf8[i + 1]) >= 0x80) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}
