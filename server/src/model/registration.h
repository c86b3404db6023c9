#pragma once

#include "net/game_limits.h"
#include "net/ranking_protocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The most points one game can give, from the game's own pace.
//
// The game ends at the first clock update more than kLastPlayingMs after the start of play, and
// every hit runs a clock update of its own. So every hit but the last starts at most
// kLastPlayingMs into play, and the last one (which ends the game itself) starts later. Each hit
// holds the game for at least kFeedbackMs (its pause processes no input), so hits start at least
// that far apart: at most kLastPlayingMs / kFeedbackMs + 1 hits start at or before
// kLastPlayingMs, plus the one that ends the game. The best scaling is x1.2 (80 % or more with
// more than 20 clicks), the fraction is dropped, then x10.
inline constexpr uint32_t kMaxHits = static_cast<uint32_t>(kLastPlayingMs / kFeedbackMs) + 1 + 1;
inline constexpr uint32_t kMaxPoints = kMaxHits * 12 / 10 * 10;
// 29000 / 150 + 2 = 195 hits, 234 scaled: the 2340 that the server's documentation states, which
// a change of the game's pace must not move unnoticed.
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
