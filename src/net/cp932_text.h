#pragma once

#include <optional>
#include <string>
#include <string_view>

// Code page 932 through glibc iconv under the name "CP932" ("SHIFT_JIS" differs on several
// characters: ～, ① and more). Stored and sent texts stay CP932 bytes; UTF-8 is made only for
// people (the game's windows, the web page, the operator's listing).

// nullopt when the bytes are not valid CP932 (a lone lead byte, an unassigned code, 0x80, 0xA0,
// 0xFD to 0xFF).
std::optional<std::string> Cp932ToUtf8(std::string_view bytes);

// For showing stored text: each invalid byte becomes U+FFFD.
std::string Cp932ToUtf8Lenient(std::string_view bytes);

// Code points to CP932; a character with no CP932 form becomes "?", as the Windows conversion
// does.
std::string Utf32ToCp932(std::u32string_view text);
