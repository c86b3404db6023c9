#include "web/json_writer.h"

#include "net/cp932_text.h"

#include <charconv>
#include <cmath>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// How many bytes from text[at] form one well-formed UTF-8 character; 0 when they do not, with
// bad set to the length of the maximal subpart (at least 1) that one U+FFFD replaces.
std::size_t WellFormedLength(std::string_view text, std::size_t at, std::size_t &bad)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned char>(text[at + i]);
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t length = 0;
    // The range the second byte must lie in; every later one is 80..BF.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0; // shorter forms are overlong
        else if (lead == 0xED)
            high = 0x9F; // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F; // past U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const bool fits = at + i < text.size()
            && (i == 1 ? byte(i) >= low && byte(i) <= high : byte(i) >= 0x80 && byte(i) <= 0xBF);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

} // namespace

void AppendJsonStringContent(std::string &out, std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t bad = 0;
            if (const std::size_t length = WellFormedLength(text, i, bad)) {
                out.append(text.substr(i, length));
                i += length;
            } else {
                out += kReplacement;
                i += bad;
            }
            continue;
        }
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
}

std::optional<std::u32string> DecodeUtf8(std::string_view text)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t bad = 0;
        const std::size_t length = WellFormedLength(text, i, bad);
        if (!length)
            return std::nullopt;
        const auto byte = [&](std::size_t k) {
            return static_cast<unsigned char>(text[i + k]);
        };
        // The lead byte's payload bits, then six from each continuation byte.
        char32_t c = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (byte(k) & 0x3F);
        out += c;
        i += length;
    }
    return out;
}

void JsonWriter::BeforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_filled.empty()) {
        if (m_filled.back())
            m_out += ',';
        m_filled.back() = true;
    }
}

void JsonWriter::BeginObject()
{
    BeforeValue();
    m_out += '{';
    m_filled.push_back(false);
}

void JsonWriter::EndObject()
{
    m_out += '}';
    m_filled.pop_back();
}

void JsonWriter::BeginArray()
{
    BeforeValue();
    m_out += '[';
    m_filled.push_back(false);
}

void JsonWriter::EndArray()
{
    m_out += ']';
    m_filled.pop_back();
}

void JsonWriter::Key(std::string_view utf8)
{
    BeforeValue();
    m_out += '"';
    AppendJsonStringContent(m_out, utf8);
    m_out += "\":";
    m_afterKey = true;
}

void JsonWriter::String(std::string_view utf8)
{
    BeforeValue();
    m_out += '"';
    AppendJsonStringContent(m_out, utf8);
    m_out += '"';
}

void JsonWriter::Cp932String(std::string_view cp932)
{
    String(Cp932ToUtf8Lenient(cp932));
}

void JsonWriter::Int(int64_t value)
{
    BeforeValue();
    m_out += std::to_string(value);
}

void JsonWriter::Number(double value)
{
    BeforeValue();
    if (!std::isfinite(value)) {
        m_out += "null";
        return;
    }
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    m_out.append(buffer, end);
}

void JsonWriter::Bool(bool value)
{
    BeforeValue();
    m_out += value ? "true" : "false";
}

void JsonWriter::Null()
{
    BeforeValue();
    m_out += "null";
}
