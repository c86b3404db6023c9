#pragma once

#include "net/ranking_protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most points one 30-second game can give.
//
// The clock ends the game at the first clock update that finds less than 1000 ms left, i.e. more
// than 29000 ms after the start of play, and every hit runs a clock update of its own. So every
// hit but the last starts at most 29000 ms into play, and the last one (which ends the game
// itself) starts later. Each hit holds the game for at least 150 ms (its pause processes no
// input), so hits start at least 150 ms apart: at most 29000 / 150 + 1 = 194 hits start at or
// before 29000 ms, plus the one that ends the game: 195 hits.
// The best scaling is x1.2 (80 % or more with more than 20 clicks), the fraction is dropped, then
// x10: 195 * 1.2 = 234, so 2340 points.
inline constexpr uint32_t kPlayMs = 29000;
inline constexpr uint32_t kMinHitMs = 150;
inline constexpr uint32_t kMaxHits = kPlayMs / kMinHitMs + 1 + 1;
inline constexpr uint32_t kMaxPoints = kMaxHits * 12 / 10 * 10;
static_assert(kMaxPoints == 2340);

// Rows past this index are refused: the game asks for 0 to 29, and the page lists the rest.
inline constexpr int kMaxRowIndex = 999;

// A registration as validated: texts are the CP932 bytes the game sent.
struct Registration
{
    uint32_t points = 0;
    uint32_t percent = 0;
    int sex = -1;
    std::string name;
    std::string age;
    std::string comment;
};

// A refusal: the HTTP status and a reason phrase in plain words (the game shows the status line).
struct Rejection
{
    unsigned status = 400;
    std::string reason;
};

template<typename T> struct Parsed
{
    std::optional<T> value;
    Rejection rejection; // meaningful when value is empty
};

// "%XX" (either case) becomes its byte; everything else stays as it is ("+" included: the game
// writes a space as %20). nullopt for a "%" not followed by two hexadecimal digits.
std::optional<std::string> PercentDecode(std::string_view text);

struct QueryField
{
    std::string_view key;
    std::string value; // percent-decoded
};
// Splits "k=v&k=v". Refuses malformed escapes, a field without "=" and a key given twice.
Parsed<std::vector<QueryField>> SplitQuery(std::string_view query);

// The query of get_top30ranking.php: "num" from 0 to kMaxRowIndex.
Parsed<int> ParseRowQuery(std::string_view query);

// The query of post_ranking.php: all six fields, each checked.
Parsed<Registration> ParseRegistrationQuery(std::string_view query);

// The query of list_ranking.php: "page", 1-based, 1 when absent.
Parsed<int> ParsePageQuery(std::string_view query);
