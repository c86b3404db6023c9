/*
 * Parses the queries for a row, a page and a registration into checked values, or into a Rejection
 * with a status and a reason. SplitQuery cuts the raw query into fields and decodes their values;
 * the parsers then look fields up by key and pass numbers through ParseWhole and texts through
 * CheckText. The first failure ends the parse and its reason is handed on unchanged. Keys are
 * compared as they were sent, without percent-decoding.
 */
#include "model/registration.h"

#include "net/cp932_text.h"
#include "net/text.h"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace {

template<typename T> Parsed<T> Refuse(std::string reason, unsigned status = 400)
{
    return Parsed<T> {std::nullopt, Rejection {status, std::move(reason)}};
}

// A canonical non-negative decimal: digits only, no sign, no leading zero, at most 9 digits.
std::optional<uint32_t> ParseWhole(std::string_view text)
{
    // Nine digits reach 999999999 at most, which fits uint32_t, so the conversion cannot overflow.
    // "0" passes, "007" does not.
    if (text.empty() || text.size() > 9 || (text.size() > 1 && text[0] == '0'))
        return std::nullopt;
    uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit without an error, so "12a" is caught only by
    // comparing end.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The first field with that key, or null. The pointer leads into fields and holds only while the
// vector is unchanged.
const QueryField *Find(const std::vector<QueryField> &fields, std::string_view key)
{
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [key](const QueryField &f) { return f.key == key; });
    return it == fields.end() ? nullptr : &*it;
}

// Empty when the text is acceptable, else the reason. label starts with a capital letter.
std::string CheckText(std::string_view label, std::string_view bytes, std::size_t maxBytes)
{
    // The limit counts encoded bytes, so a two-byte character uses up two; a text of exactly
    // maxBytes passes.
    if (bytes.size() > maxBytes)
        return std::string(label) + " is longer than " + std::to_string(maxBytes) + " bytes";
    // CP932 trail bytes are 0x40 and up and never 0x7F, so a byte below 0x20 or 0x7F is always a
    // control character of its own.
    if (std::any_of(bytes.begin(), bytes.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return std::string(label) + " contains control characters";
    // The conversion serves only as a test: its result is dropped and the text stays CP932.
    if (!Cp932ToUtf8(bytes))
        return std::string(label) + " is not valid Shift_JIS (CP932) text";
    return {};
}

// A key from the query as it may appear in a status line: at most 32 bytes of it, and only
// printable ASCII, since the key is raw client bytes and the status line ends at a line break.
std::string PrintableKey(std::string_view key)
{
    constexpr std::size_t kMaxShown = 32;
    std::string shown(key.substr(0, kMaxShown));
    for (char &c : shown)
        if (c < 0x20 || c > 0x7E)
            c = '?';
    if (key.size() > kMaxShown)
        shown += "...";
    return shown;
}

} // namespace

std::optional<std::string> PercentDecode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            // A plus sign is copied like any other byte, not turned into a space.
            out += text[i];
            continue;
        }
        // Both digits must be there: in "a%4" i is 1 and i + 2 equals the size 3, so the text is
        // refused before reading past its end.
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = HexDigitValue(text[i + 1]);
        const int low = HexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

Parsed<std::vector<QueryField>> SplitQuery(std::string_view query)
{
    std::vector<QueryField> fields;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view part = query.substr(0, amp);
        // The last part needs its own case: npos + 1 wraps to 0, which would leave the query whole
        // and the loop endless.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Doubled, leading or trailing ampersands leave empty parts, which are no error.
        if (part.empty())
            continue;
        // Only the first equals sign splits, so "comment=a=b" gives the value "a=b".
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos)
            return Refuse<std::vector<QueryField>>("Malformed query");
        const std::string_view key = part.substr(0, eq);
        auto value = PercentDecode(part.substr(eq + 1));
        if (!value)
            return Refuse<std::vector<QueryField>>("Malformed percent-escape");
        // Find returns the first match, so a second value for a key would otherwise be ignored
        // without a word.
        if (Find(fields, key))
            return Refuse<std::vector<QueryField>>("Field given twice: " + PrintableKey(key));
        fields.push_back({key, std::move(*value)});
    }
    return {std::move(fields), {}};
}

Parsed<int> ParseRowQuery(std::string_view query)
{
    std::optional<uint32_t> index;
    // The game's own query, "num=N" and nothing else, needs no split and no copy: a row is
    // answered without touching the heap.
    if (query.starts_with("num=") && query.find_first_of("&%", 4) == std::string_view::npos) {
        // A percent sign takes the slower path because the number may be escaped: "num=%31" has to
        // be decoded to "1" first.
        index = ParseWhole(query.substr(4));
    } else {
        auto fields = SplitQuery(query);
        if (!fields.value)
            return {std::nullopt, fields.rejection};
        const QueryField *num = Find(*fields.value, "num");
        if (!num)
            return Refuse<int>("Missing row number");
        index = ParseWhole(num->value);
    }
    // The bound is checked while the value is still unsigned, so the cast to int below cannot
    // change it.
    if (!index || *index > static_cast<uint32_t>(kMaxRowIndex))
        return Refuse<int>("Row number must be a whole number from 0 to "
                           + std::to_string(kMaxRowIndex));
    return {static_cast<int>(*index), {}};
}

Parsed<int> ParsePageQuery(std::string_view query)
{
    auto fields = SplitQuery(query);
    if (!fields.value)
        return {std::nullopt, fields.rejection};
    const QueryField *page = Find(*fields.value, "page");
    // A missing page means the first one, while a page that is given but malformed is refused.
    if (!page)
        return {1, {}};
    const auto number = ParseWhole(page->value);
    if (!number || *number < 1 || *number > 1000000)
        return Refuse<int>("Page must be a whole number from 1");
    return {static_cast<int>(*number), {}};
}

Parsed<Registration> ParseRegistrationQuery(std::string_view query)
{
    auto fields = SplitQuery(query);
    if (!fields.value)
        return {std::nullopt, fields.rejection};
    for (const char *key : {"point", "name", "age", "sex", "comment", "percent"}) {
        // Checking every key here is what lets the lookups below dereference Find's result without
        // a null test; a key added below must be added to this list too.
        if (!Find(*fields.value, key))
            return Refuse<Registration>(std::string("Missing field: ") + key);
    }
    Registration r;

    const auto points = ParseWhole(Find(*fields.value, "point")->value);
    if (!points)
        return Refuse<Registration>("Points must be a whole number");
    if (*points > kMaxPoints)
        return Refuse<Registration>("Points above the most a game can give ("
                                    + std::to_string(kMaxPoints) + ")");
    // Within the range, 120 passes and 125 is refused.
    if (*points % 10 != 0)
        return Refuse<Registration>("Points must be a multiple of 10");
    r.points = *points;

    const auto percent = ParseWhole(Find(*fields.value, "percent")->value);
    if (!percent || *percent > 100)
        return Refuse<Registration>("Hit percentage must be a whole number from 0 to 100");
    r.percent = *percent;

    const std::string &sex = Find(*fields.value, "sex")->value;
    // Comparing whole texts keeps std::stoi from ever throwing, and refuses spellings such as "+1"
    // or "01".
    if (sex == "-1" || sex == "0" || sex == "1" || sex == "2")
        r.sex = std::stoi(sex);
    else
        return Refuse<Registration>("Sex must be -1, 0, 1 or 2");

    r.name = Find(*fields.value, "name")->value;
    r.age = Find(*fields.value, "age")->value;
    r.comment = Find(*fields.value, "comment")->value;
    // The tuples hold pointers, so the texts are checked in place in r, which is moved out only
    // once all three have passed. With several bad texts, the first in this order gives the
    // reason.
    for (const auto &[label, text, limit] :
         {std::tuple {"Name", &r.name, kMaxNameBytes}, std::tuple {"Age", &r.age, kMaxAgeBytes},
          std::tuple {"Comment", &r.comment, kMaxCommentBytes}}) {
        if (std::string reason = CheckText(label, *text, limit); !reason.empty())
            return Refuse<Registration>(std::move(reason));
    }
    return {std::move(r), {}};
}
