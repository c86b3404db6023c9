#pragma once

#include "model/figures.h"

#include <optional>
#include <string>
#include <vector>

// The pictures of the ranking page as inline SVG inside a <figure>: each with a title and a
// description for screen readers, a caption that says the same in words, and its numbers as a
// table that opens under it, so the page reads the same with images off or with no SVG at all.
// Every stored text is escaped once. The SVG is drawn at a fixed size in CSS pixels, its colours
// given by the page's style (light or dark) through classes.

// One entry marked on the histogram: a searched name's best.
struct HistogramMark
{
    uint32_t points = 0;
    int64_t rank = 0;
    double topPercent = 0;
    std::string name; // CP932, as stored
};

// The histogram of a period; periodLabel names it ("今週").
std::string HistogramFigure(const PointsHistogram &histogram, const std::string &periodLabel,
                            const std::optional<HistogramMark> &mark);

// The top score as it rose, up to nowMs (Unix ms).
std::string RecordsFigure(const std::vector<RecordStep> &steps, int64_t nowMs);

// A player's points and hit percentage over time, with the best marked.
std::string PlayerFigure(const PlayerHistory &player);

// "上位 0.1 %": the share rounded up to a tenth under 10 % and to a whole number above, so the
// best entry never reads as "0 %".
std::string TopPercentText(double topPercent);

// "1,234,567": every count and number the page shows.
std::string Grouped(int64_t n);

// A registration time in the server's local time zone: "2026-12-16 21:05".
std::string LocalDateTime(int64_t ms);
