#pragma once

#include <optional>
#include <string>
#include <string_view>

// Names in the queries of list_ranking.php. The game and the page's own links of old send CP932
// bytes; browsers send UTF-8 (a name typed or pasted into the address bar or the search form).
// The page's own links say which they carry ("cs=cp932"), and so does its form ("cs=utf-8");
// a value without a marker is read as UTF-8 when it is well-formed UTF-8 whose characters all
// have a CP932 form, and as CP932 bytes otherwise. A CP932 name that also reads as such UTF-8 is
// rare (half-width katakana before a byte of 0x80 to 0xBF, or a kanji of 0xE0 to 0xEF followed by
// two such bytes): an old link to one may show another name, a link of the page never does.

enum class QueryCharset { Unmarked, Cp932, Utf8 };

// "cp932" and "utf-8" (either case, "utf8" and "shift_jis" too); nullopt for anything else.
std::optional<QueryCharset> ParseQueryCharset(std::string_view value);

struct QueryName
{
    std::string cp932; // what to look for
    // False when the text asked for has a character CP932 cannot hold: nobody can have stored
    // it. cp932 then holds the text with "?" for such characters, for showing only.
    bool storable = true;
};

// The name a query value asks for; nullopt when it is marked UTF-8 and is not well-formed.
std::optional<QueryName> NameFromQuery(std::string_view bytes, QueryCharset charset);

// The CP932 bytes of well-formed UTF-8; nullopt when a character has no CP932 form.
std::optional<std::string> Utf8ToCp932(std::string_view utf8);

// What the page's own links carry for a name: its bytes percent-escaped, with the marker
// ("&amp;cs=cp932", HTML-escaped) when a byte is not ASCII, so the link reads back as the same
// bytes whatever they are.
std::string NameQueryValue(std::string_view cp932);
