#pragma once

#include "model/entry.h"
#include "model/figures.h"
#include "model/period.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int kPageSize = 50;

// The ranking page for people (UTF-8): slice holds the entries of page number page (1-based);
// figures, the pictures above the table (HTML), if any.
std::string RenderRankingPage(const RankingSlice &slice, int page, const std::string &figures = {});

struct ListQuery
{
    int page = 1;
    Period period = Period::All;
    std::string name; // CP932 bytes to search names for; empty: no search
    std::optional<std::string> player; // CP932: that exact name's own page
    // False when the name or player asked for has a character CP932 cannot hold: nobody has it.
    bool storable = true;
    bool best = false; // the view by player: each name's best entry once
    std::optional<RankingKey> after; // that view from after this entry on (a cursor)
    bool Filtered() const { return period != Period::All || !name.empty() || player || best; }
};

// "page" as ParsePageQuery reads it, "period" (today, week or month), "name" and "player" (each
// at most kMaxNameBytes once in CP932, read as NameFromQuery does with the charset "cs" names);
// a period and a name together are refused, and either with a player.
Parsed<ListQuery> ParseListQuery(std::string_view query);

// The page of a name search, given what was found for query.name on query.page.
std::string RenderNameSearch(const NameMatches &matches, const ListQuery &query,
                             const std::string &figures = {});

// The page of a period's ranking, given its slice for query.period on query.page.
std::string RenderPeriodView(const RankingSlice &slice, const ListQuery &query,
                             const std::string &figures = {});

// The view by player: read holds each name's best from query.after on.
std::string RenderBestView(const KeyedEntries &read, const ListQuery &query);

// Pages of a view with entries entries (1 when there is none).
int64_t PageCount(int64_t entries);

// A refusal or a page that is not there as a page with the periods and the search, a way back,
// and the reason (English, as the status line says it).
std::string RenderErrorPage(unsigned status, std::string_view reason);

// "今週": a period's name alone ("全期間" for the whole ranking).
std::string PeriodLabel(Period period);

// Registrations a page of a player's table shows, newest first.
inline constexpr int kPlayerPageSize = 100;

// A player's own page: the chart of every registration of the exact name, and page page of its
// table (newest first); player holds all of them, nullopt when the name has none.
std::string RenderPlayerPage(const std::optional<PlayerHistory> &player, const std::string &name,
                             int page = 1);
