#pragma once

#include "service/ranking_service.h"
#include "web/http_cache.h"
#include "web/ranking_page.h"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

// The pages of list_ranking.php as the service holds them: the table, and on a first page the
// pictures above it, drawn from the figures the service keeps in memory.

struct PageView
{
    unsigned status = 200; // 404: a player's page for a name nobody registered
    std::string html;
};

// The pictures of list's first page, HTML: its period's histogram (with the best of a name search
// marked on it), and on the whole ranking the records too. Empty on later pages and for a player.
// matches: what a name search found on its first page.
std::string PageFigures(const RankingService &service, const ListQuery &list,
                        const NameMatches *matches, std::time_t now);

// The page from the copy of the top alone, or nullopt when it needs the database.
std::optional<PageView> PageFromCopy(const RankingService &service, const ListQuery &list,
                                     std::time_t now);
// The entity tag of the page at target as the ranking stands now, from memory: the copy's change
// counter, so a page read from the database, which may see a later one, is never older than its
// tag says. serverVersion is this build's unless a test gives another.
std::string PageTag(const RankingService &service, const ListQuery &list, std::string_view target,
                    std::time_t now, std::string_view serverVersion = kServerVersion);
// Any page, reading the database where it must: on the page threads.
PageView PageRead(RankingService &service, const ListQuery &list, std::time_t now);
