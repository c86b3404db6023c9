/*
 * Turns the program's arguments into tuning values. TuningFromArguments pairs arguments with
 * fields by position, ParseTuningInteger skips leading spaces and picks the base from the prefix,
 * and ParseHex or ParseDecimal reads the digits. Bad text comes back as nullopt at each level, and
 * the field then keeps its default.
 */
#include "game/tuning.h"

#include <cstdint>
#include <iterator>

namespace {

constexpr int kMaxSignificantHexDigits = 8;

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<int32_t> ParseHex(std::string_view digits)
{
    if (digits.empty())
        return std::nullopt;
    uint32_t pattern = 0;
    int significant = 0;
    for (char c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        if (significant == 0 && digit == 0)
            continue; // leading zeros cost nothing
        // Checked before the shift, so a ninth significant digit is refused instead of pushing the
        // first one out of the pattern; "$0000000012" has two and gives 18.
        if (++significant > kMaxSignificantHexDigits)
            return std::nullopt;
        pattern = pattern << 4 | static_cast<uint32_t>(digit);
    }
    // The 32-bit pattern is the number: $FFFFFFFF is -1.
    return static_cast<int32_t>(pattern);
}

std::optional<int32_t> ParseDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // The magnitude may reach 2^31 for the most negative value; stop before anything larger
    // can overflow.
    constexpr int64_t kLimit = int64_t {1} << 31;
    int64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // The limit is tested after every digit, so the largest product is about ten times 2^31,
        // well within 64 bits.
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > kLimit)
            return std::nullopt;
    }
    // 2147483648 passes the loop with either sign; only "-2147483648" also passes the next check.
    const int64_t value = negative ? -magnitude : magnitude;
    if (value > INT32_MAX)
        return std::nullopt;
    return static_cast<int32_t>(value);
}

} // namespace

std::optional<int32_t> ParseTuningInteger(std::string_view argument)
{
    // Only the space character may lead; a tab, or anything after the last digit, makes the
    // argument invalid.
    const size_t start = argument.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt;
    const std::string_view text = argument.substr(start);

    // The text is not empty here, so front() is valid. A sign before a prefix, as in "-$10", goes
    // to ParseDecimal and fails at the "$".
    if (text.front() == '$' || text.front() == 'x' || text.front() == 'X')
        return ParseHex(text.substr(1));
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ParseHex(text.substr(2));
    return ParseDecimal(text);
}

Tuning TuningFromArguments(const std::vector<std::string> &arguments)
{
    Tuning tuning;
    int32_t *const fields[] = {&tuning.StepRange, &tuning.SpeedRange, &tuning.IntervalRange};
    // An invalid argument still uses up its position: "abc" and "9" leave StepRange at 12 and set
    // SpeedRange to 9.
    for (size_t i = 0; i < std::size(fields) && i < arguments.size(); ++i) {
        if (const std::optional<int32_t> value = ParseTuningInteger(arguments[i]))
            *fields[i] = *value;
    }
    return tuning;
}
