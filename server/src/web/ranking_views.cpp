/*
 * Turns a parsed list query into an HTML page with its HTTP status, choosing which service read
 * and which renderer it takes. PageFromCopy answers the unfiltered ranking from the service's copy
 * and gives nullopt for the rest; PageRead handles any query, testing best, then player, then
 * name, then period. The numbered lists share OffsetOf, Paged and PageFigures, while the cursor
 * view and a player's page work out their own status.
 */
#include "web/ranking_views.h"

#include "model/period.h"
#include "web/http_cache.h"
#include "web/ranking_charts.h"

#include <limits>

namespace {

int64_t OffsetOf(const ListQuery &list)
{
    // Widened before the multiplication, so a huge page number cannot overflow int; page 3 starts
    // at entry 100.
    return static_cast<int64_t>(list.page - 1) * kPageSize;
}

// 404 for a page past the last one: a link to it is stale, or was made up.
PageView Paged(int64_t count, int page, std::string html)
{
    // PageCount is 1 for an empty list, so its first page is still a 200.
    return {page > PageCount(count) ? 404u : 200u, std::move(html)};
}

} // namespace

std::string PageFigures(const RankingService &service, const ListQuery &list,
                        const NameMatches *matches, std::time_t now)
{
    if (list.page != 1 || list.player)
        return {};
    const PointsHistogram histogram = service.Histogram(list.period, now);
    if (histogram.total == 0)
        return {}; // an empty chart says nothing the page's "no entries" does not
    std::optional<HistogramMark> mark;
    // A search without matches leaves the mark unset, and the chart is drawn without it.
    if (matches && !matches->entries.empty()) {
        // The first match ranks highest: the best of whatever the search found.
        const StoredEntry &best = matches->entries.front();
        const Standing standing = histogram.StandingOf(best.registration.points);
        // ranks runs parallel to entries, so both fronts belong to the same match.
        mark = HistogramMark {best.registration.points, matches->ranks.front(), standing.topPercent,
                              best.registration.name};
    }
    std::string html = HistogramFigure(histogram, PeriodLabel(list.period), mark);
    // Seconds become milliseconds in 64 bits.
    if (list.period == Period::All && list.name.empty())
        html += RecordsFigure(service.Records(), static_cast<int64_t>(now) * 1000);
    return html;
}

std::optional<PageView> PageFromCopy(const RankingService &service, const ListQuery &list,
                                     std::time_t now)
{
    if (list.Filtered())
        return std::nullopt;
    const auto slice = service.SliceFromCopy(OffsetOf(list), kPageSize);
    if (!slice)
        return std::nullopt;
    return Paged(slice->visible, list.page,
                 RenderRankingPage(*slice, list.page, PageFigures(service, list, nullptr, now)));
}

std::string PageTag(const RankingService &service, const ListQuery &list, std::string_view target,
                    std::time_t now, std::string_view serverVersion)
{
    // A slice of no entries is asked for its version alone. The period's start is part of the tag,
    // so "today" gets a new one at the turn of the day even if nothing was registered.
    return EntityTag(service.SliceFromCopy(0, 0)->version, target, PeriodStartMs(list.period, now),
                     serverVersion);
}

PageView PageRead(RankingService &service, const ListQuery &list, std::time_t now)
{
    if (list.best) {
        const KeyedEntries read = service.BestOfEach(list.after, kPageSize);
        // A cursor past the end is a page that is not there.
        return {list.after && read.entries.empty() ? 404u : 200u, RenderBestView(read, list)};
    }
    if (list.player) {
        // All of them: the chart draws the whole history, the table pages through it.
        const auto player = list.storable
            ? service.Player(*list.player, 0, std::numeric_limits<std::size_t>::max())
            : std::nullopt;
        // Rounded up: 101 registrations make two pages of 100.
        const int64_t pages = player
            ? (static_cast<int64_t>(player->registrations.size()) + kPlayerPageSize - 1)
                / kPlayerPageSize
            : 1;
        return {player && list.page <= std::max<int64_t>(1, pages) ? 200u : 404u,
                RenderPlayerPage(player, *list.player, list.page)};
    }
    if (!list.name.empty()) {
        // A name CP932 cannot hold skips the database: no matches, so page 1 is a 200 and page 2 a
        // 404.
        const NameMatches matches = list.storable
            ? service.FindByName(list.name, OffsetOf(list), kPageSize)
            : NameMatches {};
        return Paged(matches.total, list.page,
                     RenderNameSearch(matches, list, PageFigures(service, list, &matches, now)));
    }
    const std::string figures = PageFigures(service, list, nullptr, now);
    if (list.Filtered()) {
        const RankingSlice slice = service.PeriodSlice(list.period, now, OffsetOf(list), kPageSize);
        return Paged(slice.visible, list.page, RenderPeriodView(slice, list, figures));
    }
    const RankingSlice slice = service.Slice(OffsetOf(list), kPageSize);
    return Paged(slice.visible, list.page, RenderRankingPage(slice, list.page, figures));
}
