/*
 * One ASCII-only case fold serves the comparisons, the search and the hex digits, so bytes from
 * 0x80 up pass unchanged and match only themselves.
 */
#include "net/text.h"

#include <algorithm>

namespace {

char LowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(char a, char b)
{
    return LowerAscii(a) == LowerAscii(b);
}

} // namespace

std::string_view Trim(std::string_view text)
{
    const auto blank = [](char c) {
        return c == ' ' || c == '\t';
    };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first: std::equal, given no end for b, would read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), SameIgnoringCase);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word)
{
    // An empty word is found in any text but an empty one, where the match position equals end().
    return std::search(text.begin(), text.end(), word.begin(), word.end(), SameIgnoringCase)
        != text.end();
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char lower = LowerAscii(c);
    // 'F' folds to 'f', giving 5 + 10 = 15.
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}
