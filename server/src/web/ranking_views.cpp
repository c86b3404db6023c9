#include "web/ranking_views.h"

#include "model/period.h"
#include "web/http_cache.h"
#include "web/ranking_charts.h"

namespace {

int64_t OffsetOf(const ListQuery &list)
{
    return static_cast<int64_t>(list.page - 1) * kPageSize;
}

} // namespace

std::string PageFigures(const RankingService &service, const ListQuery &list,
                        const NameMatches *matches, std::time_t now)
{
    if (list.page != 1 || list.player)
        return {};
    const PointsHistogram histogram = service.Histogram(list.period, now);
    std::optional<HistogramMark> mark;
    if (matches && !matches->entries.empty()) {
        // The first match ranks highest: the best of whatever the search found.
        const StoredEntry &best = matches->entries.front();
        const Standing standing = histogram.StandingOf(best.registration.points);
        mark = HistogramMark {best.registration.points, matches->ranks.front(), standing.topPercent,
                              best.registration.name};
    }
    std::string html = HistogramFigure(histogram, PeriodLabel(list.period), mark);
    if (list.period == Period::All && list.name.empty())
        html += RecordsFigure(service.Records());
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
    return PageView {
        200, RenderRankingPage(*slice, list.page, PageFigures(service, list, nullptr, now))};
}

std::string PageTag(const RankingService &service, const ListQuery &list, std::string_view target,
                    std::time_t now, std::string_view serverVersion)
{
    return EntityTag(service.SliceFromCopy(0, 0)->version, target, PeriodStartMs(list.period, now),
                     serverVersion);
}

PageView PageRead(RankingService &service, const ListQuery &list, std::time_t now)
{
    if (list.player) {
        const auto player = service.Player(*list.player);
        return {player ? 200u : 404u, RenderPlayerPage(player, *list.player)};
    }
    if (!list.name.empty()) {
        const NameMatches matches = service.FindByName(list.name, OffsetOf(list), kPageSize);
        return {200, RenderNameSearch(matches, list, PageFigures(service, list, &matches, now))};
    }
    const std::string figures = PageFigures(service, list, nullptr, now);
    if (list.Filtered())
        return {200,
                RenderPeriodView(service.PeriodSlice(list.period, now, OffsetOf(list), kPageSize),
                                 list, figures)};
    return {200, RenderRankingPage(service.Slice(OffsetOf(list), kPageSize), list.page, figures)};
}
