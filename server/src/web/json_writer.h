#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Writes one JSON text (RFC 8259) front to back. Whatever bytes a string is given, the output is
// valid UTF-8 that a strict parser accepts: a byte that cannot be decoded becomes U+FFFD, so no
// text goes missing without a trace. Keys and values come in the order of the calls; the writer
// puts the commas, and nothing is checked beyond that (a key outside an object is the caller's
// mistake).
class JsonWriter
{
public:
    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();

    // A member's name, followed by exactly one value.
    void Key(std::string_view utf8);

    // UTF-8 text; every ill-formed sequence becomes U+FFFD.
    void String(std::string_view utf8);
    // CP932 bytes as players stored them, decoded; each byte that does not decode becomes U+FFFD.
    void Cp932String(std::string_view cp932);
    void Int(int64_t value);
    // The shortest form that reads back as value; null for what JSON cannot hold (NaN, infinity).
    void Number(double value);
    void Bool(bool value);
    void Null();

    const std::string &Text() const { return m_out; }
    std::string Take() { return std::move(m_out); }

private:
    void BeforeValue();

    std::string m_out;
    // One per open object or array: whether it holds a member already.
    std::vector<bool> m_filled;
    bool m_afterKey = false;
};

// Appends text as the inside of a JSON string (no quotes): well-formed UTF-8 as it is, '"', '\\'
// and control characters escaped, every ill-formed sequence as one U+FFFD per maximal subpart
// (the Unicode standard's rule, as browsers decode).
void AppendJsonStringContent(std::string &out, std::string_view text);

// The code points of well-formed UTF-8; nullopt for anything ill-formed.
std::optional<std::u32string> DecodeUtf8(std::string_view text);
