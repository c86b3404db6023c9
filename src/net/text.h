#pragma once

#include <string_view>

// The byte-level text helpers of the protocol: header values, cookie attributes, chunk sizes
// and query escapes are ASCII, so none of these depends on the C locale.

// text without the spaces and tabs at either end.
std::string_view Trim(std::string_view text);
// ASCII letters compared without regard to case; every other byte must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);
bool ContainsIgnoringCase(std::string_view text, std::string_view word);
// The value of a hexadecimal digit of either case, -1 for any other byte.
int HexDigitValue(char c);
