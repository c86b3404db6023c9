/*
 * Builds three charts as strings of HTML: how points are distributed, how the top score rose, and
 * how one player progressed. Each figure function first composes a sentence or more that serves as
 * both the SVG's description and the caption, then takes a scale from the largest value, then
 * appends markup in drawing order, so later shapes lie on top. The small helpers keep no state;
 * they return fragments laid out by the shared plot constants. They insert text as given, so
 * stored names go through Name, which decodes and escapes them. Records and registrations must
 * arrive oldest first, because the time axes run from front() to back().
 */
#include "web/ranking_charts.h"

#include "net/cp932_text.h"
#include "web/html_escape.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Drawing units of every chart, which are CSS pixels too: the charts are drawn at this size at any
// width (never scaled with the page), so their text keeps the one size the page's style gives it.
// 340 wide fits a 390-pixel phone with the page's margins.
constexpr double kWidth = 340;
// The 50 units below kBottom hold the tick labels (18 down), the years (34 down) and the
// histogram's unit (36 down).
constexpr double kHeight = 240;
// SVG's y grows downwards, so values are subtracted from kBottom: half of a scale's top lies at
// 190 - 160 / 2 = 110.
constexpr double kTop = 30, kBottom = 190; // the plot area's y range
// The 46 units on the left hold the value labels, which end 6 units before the plot.
constexpr double kLeft = 46, kRight = 326; // its x range (the player chart keeps room on the right)
// Classes rather than colours, so the page's style gives the light and the dark scheme alike.
constexpr const char *kAccent = "ac";
// The figures also spell "mk", "ac" and "sc" out inside their markup ("bar mk", "ac halo"), so
// renaming a class here means changing those strings too.
constexpr const char *kMark = "mk";
constexpr const char *kSecond = "sc";
constexpr const char *kGrid = "gr";
constexpr const char *kMuted = "ax";

// At most max characters of a UTF-8 text, with an ellipsis when cut: a name in a chart's label
// must not run off the picture. Cuts between characters only.
std::string Shortened(const std::string &utf8, std::size_t max)
{
    // Counts the characters begun so far, not bytes.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            continue;
        // The cut falls on the first byte of character max + 1, so a text of exactly max
        // characters comes back whole. With max 12, a name of 13 gives 12 characters and the
        // ellipsis.
        if (chars++ == max)
            return utf8.substr(0, i) + "…";
    }
    return utf8;
}

// A stored name as text ready for markup. The order matters: shortening after escaping could cut
// an entity such as &amp; in half, and would count its letters as characters of the name.
std::string Name(const std::string &cp932, std::size_t max = 64)
{
    // An empty name gets a placeholder, so that labels and table cells do not end up blank.
    if (cp932.empty())
        return "（名無し）";
    return EscapeHtml(Shortened(Cp932ToUtf8Lenient(cp932), max));
}

// A number for an attribute or a label with at most one decimal: 12.34 gives "12.3" and 12.0 gives
// "12".
std::string Num(double v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.1f", v);
    std::string s = buffer;
    // Only a ".0" ending is dropped, so the zeros of "100.0" before the point stay.
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0)
        s.resize(s.size() - 2);
    return s;
}

// The smallest of 1, 2, 2.5, 5 times a power of ten that is at least v (v > 0).
double NiceStep(double v)
{
    // The power of ten at or below v. For 466 it is 100, and the loop tries 100, 200 and 250
    // before it settles on 500; for 700 it goes on to 1000.
    const double magnitude = std::pow(10.0, std::floor(std::log10(v)));
    for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0})
        if (m * magnitude >= v)
            return m * magnitude;
    // Reached only if rounding in log10 or pow leaves v just above ten times the magnitude.
    return 10 * magnitude;
}

// A value axis from 0 to at least max in two to five steps of a nice, whole size.
struct Scale
{
    // The value between two grid lines; steps is the number of intervals, so YGrid draws steps + 1
    // lines.
    double step = 1;
    int steps = 1;
    double Top() const { return step * steps; }
};

// For 2330, a fifth is 466, so the step is 500 and five steps reach 2500. For 0 the maximum counts
// as 1, which gives two steps of 1: the top is never 0, and the figures can divide by it.
Scale NiceScale(double max)
{
    Scale scale;
    // Raising max to 1 first also keeps the argument of NiceStep above 0, as its logarithm needs.
    scale.step = std::max(1.0, NiceStep(std::max(max, 1.0) / 5));
    scale.steps = std::max(2, static_cast<int>(std::ceil(std::max(max, 1.0) / scale.step)));
    return scale;
}

// Spells a time in milliseconds in the server's local time zone, dropping the fraction of a
// second.
std::string Format(int64_t ms, const char *format)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    // Has to hold the longest format passed in: strftime leaves the buffer's contents unspecified
    // when the result does not fit.
    char buffer[40];
    std::strftime(buffer, sizeof buffer, format, &local);
    return buffer;
}

// Opens the SVG and leaves closing it to the caller. The id becomes the prefix of two element ids
// that aria-labelledby points to, so two charts on one page need different ones. The title and
// desc must be escaped already.
std::string SvgOpen(const std::string &id, const std::string &title, const std::string &desc)
{
    return "<svg class=\"chart-svg\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight)
        + "\" width=\"" + Num(kWidth) + "\" height=\"" + Num(kHeight)
        + "\" xmlns=\"http://www.w3.org/2000/svg\" role=\"img\" aria-labelledby=\"" + id + "-t "
        + id + "-d\"><title id=\"" + id + "-t\">" + title + "</title><desc id=\"" + id + "-d\">"
        + desc + "</desc>";
}

// The color is a class name. The extra text goes straight behind the class attribute, so it has to
// begin with a space.
std::string Line(double x1, double y1, double x2, double y2, const char *color,
                 const char *extra = "")
{
    return "<line x1=\"" + Num(x1) + "\" y1=\"" + Num(y1) + "\" x2=\"" + Num(x2) + "\" y2=\""
        + Num(y2) + "\" class=\"" + color + "\"" + extra + "/>";
}

// The text is inserted as markup, so a name must come through Name first. The extra attributes
// begin with a space, as for Line.
std::string Label(double x, double y, const std::string &text, const char *anchor = "middle",
                  const char *color = kMuted, const char *extra = "")
{
    return "<text x=\"" + Num(x) + "\" y=\"" + Num(y) + "\" text-anchor=\"" + anchor + "\" class=\""
        + color + "\"" + extra + ">" + text + "</text>";
}

// Horizontal grid lines with their values on the left, from 0 to the scale's top.
std::string YGrid(const Scale &scale, double right, const std::string &unit)
{
    // With five steps the lines lie at 190, 158, 126, 94, 62 and 30. The right end is a parameter
    // because the player chart's plot stops short of kRight.
    std::string svg;
    for (int i = 0; i <= scale.steps; ++i) {
        const double y = kBottom - (kBottom - kTop) * i / scale.steps;
        svg += Line(kLeft, y, right, y, kGrid);
        // Four units lower than the line, since y is the text's baseline: this roughly centres the
        // digits on it.
        svg += Label(kLeft - 6, y + 4, Grouped(static_cast<int64_t>(scale.step * i)), "end");
    }
    svg += Label(4, kTop - 12, unit, "start");
    return svg;
}

int YearOf(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    return local.tm_year + 1900;
}

// Date labels under a time axis from fromMs to toMs, spelled for the span they cover: the finest
// spelling whose labels all differ, so no two ticks read alike. An axis that crosses a new year
// writes the year under its first tick and under the first tick of each new year.
std::string TimeAxis(int64_t fromMs, int64_t toMs, double left, double right)
{
    // Can be 0, when everything happened at one moment; the axis then has a single tick in the
    // middle.
    const int64_t span = toMs - fromMs;
    int ticks = 0;
    std::vector<int64_t> at;
    std::vector<std::string> text;
    // Goes from fine to coarse and stops at the first spelling without repeats. If none passes,
    // the variables keep the last spelling tried, and the drawing loop leaves out its repeated
    // labels.
    for (const char *format : {"%H:%M:%S", "%H:%M", "%m/%d", "%Y/%m"}) {
        const std::string_view spelled(format);
        if ((spelled == "%H:%M" && span >= 86400000LL)
            || (spelled == "%H:%M:%S" && span >= 3600000LL))
            continue; // hours alone would hide which day; seconds clutter hours
        // Labels of seven or eight characters fit three times across, five ones five times.
        ticks = span <= 0 ? 0 : spelled.size() > 5 ? 2 : 4;
        // Each try starts afresh: at and text run in parallel, with ticks + 1 elements for the
        // spelling kept.
        at.clear();
        text.clear();
        for (int i = 0; i <= ticks; ++i) {
            // Multiplying before dividing puts the last tick exactly on toMs. The max avoids a
            // division by zero when there is only one tick.
            at.push_back(fromMs + span * i / std::max(ticks, 1));
            text.push_back(Format(at.back(), format));
        }
        // Comparing neighbours is enough to find ticks side by side that read alike, as the times
        // only rise.
        if (std::adjacent_find(text.begin(), text.end()) == text.end())
            break;
    }
    std::string svg;
    // A slash at index 4 means the labels already begin with the year, as in "2026/12"; in "12/16"
    // it is at index 2, and clock times have none.
    const bool years = YearOf(fromMs) != YearOf(toMs) && text.front().find('/') != 4;
    for (int i = 0; i <= ticks; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double x =
            span > 0 ? left + (right - left) * i / std::max(ticks, 1) : (left + right) / 2;
        // The first label starts at its tick and the last one ends there, so neither sticks out
        // past the axis; a lone label is centred.
        const char *anchor = i == 0 && ticks ? "start" : i == ticks && ticks ? "end" : "middle";
        svg += Line(x, kBottom, x, kBottom + 4, kMuted);
        // The tick mark above stays even when its label would repeat the one before.
        if (i > 0 && text[k] == text[k - 1])
            continue;
        svg += Label(x, kBottom + 18, text[k], anchor);
        // The test for i == 0 comes first because the first tick has no predecessor to compare
        // with.
        if (years && (i == 0 || YearOf(at[k]) != YearOf(at[k - 1])))
            svg += Label(x, kBottom + 34, std::to_string(YearOf(at[k])), anchor);
    }
    return svg;
}

// Puts a message in the middle of the plot area, in place of data.
std::string Empty(const std::string &text)
{
    return Label((kLeft + kRight) / 2, (kTop + kBottom) / 2, text, "middle", kMuted);
}

// A line of the chart's legend at the top: a stroke sample and what it stands for.
std::string LegendItem(double x, const char *cls, const char *dash, const std::string &text)
{
    // An 18-unit stroke followed by its text. The dash is a whole attribute with a leading space,
    // or empty for a solid line.
    return "<line x1=\"" + Num(x) + "\" y1=\"10\" x2=\"" + Num(x + 18) + "\" y2=\"10\" class=\""
        + cls + "\" stroke-width=\"2\"" + dash + "/>" + Label(x + 22, 14, text, "start", cls);
}

// Leaves the figure element open; each figure function closes it after its caption.
std::string FigureOpen(const std::string &cls, const std::string &heading)
{
    return "<figure class=\"chart " + cls + "\"><h2>" + heading + "</h2>";
}

} // namespace

// Groups digits by thousands.
std::string Grouped(int64_t n)
{
    std::string digits = std::to_string(n < 0 ? -n : n);
    // Works from the right, so an insertion does not shift the places still to come: 1234567
    // becomes 1234,567 and then 1,234,567. Stopping above 0 keeps 123 free of a leading comma, and
    // the sign is added only afterwards for the same reason.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return n < 0 ? "-" + digits : digits;
}

std::string LocalDateTime(int64_t ms)
{
    return Format(ms, "%Y-%m-%d %H:%M");
}

std::string TopPercentText(double topPercent)
{
    const double shown = topPercent < 10 ? std::ceil(topPercent * 10) / 10 : std::ceil(topPercent);
    return "上位 " + Num(std::min(100.0, shown)) + " %";
}

// One bar per bucket, and with a mark also a dashed line at that player's points. The periodLabel
// goes into the markup as it is.
std::string HistogramFigure(const PointsHistogram &histogram, const std::string &periodLabel,
                            const std::optional<HistogramMark> &mark)
{
    const std::string heading = "ポイントの分布（" + periodLabel + "）";
    std::string words = periodLabel + "の登録 " + Grouped(histogram.total) + " 件";
    // Of several equally full buckets the first is named. With no buckets this is end(), which is
    // checked before each use.
    const auto busiest = std::max_element(
        histogram.buckets.begin(), histogram.buckets.end(),
        [](const PointsBucket &a, const PointsBucket &b) { return a.count < b.count; });
    if (histogram.total > 0 && busiest != histogram.buckets.end())
        words += "。いちばん多いのは " + Grouped(busiest->low) + "〜" + Grouped(busiest->high)
            + " ポイントで " + Grouped(busiest->count) + " 件";
    if (mark)
        words += "。" + Name(mark->name) + " さんのベスト " + Grouped(mark->points) + " ポイントは "
            + Grouped(mark->rank) + " 位、" + TopPercentText(mark->topPercent);
    words += "。";

    std::string html = FigureOpen("histogram", heading);
    html += SvgOpen("hist", heading, words);
    const int64_t most = busiest == histogram.buckets.end() ? 0 : busiest->count;
    const Scale scale = NiceScale(static_cast<double>(most));
    const double top = scale.Top();
    html += YGrid(scale, kRight, "件");
    const std::size_t bars = histogram.buckets.size();
    const double slot = (kRight - kLeft) / static_cast<double>(std::max<std::size_t>(bars, 1));
    // The index of the bar to highlight, held to the last bar for points beyond it. Without a mark
    // it equals bars, an index the loop never reaches.
    const std::size_t marked =
        mark ? std::min<std::size_t>(mark->points / kBucketWidth, bars ? bars - 1 : 0) : bars;
    for (std::size_t i = 0; i < bars; ++i) {
        const PointsBucket &b = histogram.buckets[i];
        const double x = kLeft + slot * static_cast<double>(i);
        // Ticks stand at multiples of 500, but not within 20 units of the right edge, where the
        // centred label would run over it. This comes before the skip below, so empty buckets are
        // still labelled.
        if (b.low % 500 == 0 && x < kRight - 20) {
            html += Line(x, kBottom, x, kBottom + 4, kMuted);
            html += Label(x, kBottom + 18, Grouped(b.low));
        }
        if (b.count == 0)
            continue;
        // At least a pixel, so that a bar of one entry among thousands still shows.
        const double h = std::max(1.0, (kBottom - kTop) * static_cast<double>(b.count) / top);
        // One unit is left free on each side of the bar, which makes a gap of two between
        // neighbours.
        html += "<rect x=\"" + Num(x + 1) + "\" y=\"" + Num(kBottom - h) + "\" width=\""
            + Num(slot - 2) + "\" height=\"" + Num(h) + "\" rx=\"2\" class=\""
            + (i == marked ? "bar mk" : "bar") + "\"><title>" + Grouped(b.low) + "〜"
            + Grouped(b.high) + " ポイント: " + Grouped(b.count) + " 件</title></rect>";
    }
    html += Line(kLeft, kBottom, kRight, kBottom, kMuted);
    html += Label(kRight, kBottom + 36, "ポイント", "end");
    if (histogram.total == 0)
        html += Empty("まだ登録がありません");
    if (mark) {
        // Measures from a first bucket that starts at 0, and adds half a kPointsStep so that the
        // line stands in the middle of its step of points rather than on its lower edge.
        const double x = kLeft
            + slot * (static_cast<double>(mark->points) + kPointsStep / 2.0)
                / static_cast<double>(kBucketWidth);
        html +=
            Line(x, kTop - 4, x, kBottom, kMark, " stroke-width=\"2\" stroke-dasharray=\"4 3\"");
        // Past the middle of the plot the label goes to the left of the line, so that a long name
        // does not leave the picture.
        const bool left = x > (kLeft + kRight) / 2;
        html += Label(left ? x - 6 : x + 6, kTop + 8,
                      Name(mark->name, 12) + " " + Grouped(mark->rank) + "位・"
                          + TopPercentText(mark->topPercent),
                      left ? "end" : "start", "mk halo",
                      " font-weight=\"bold\" paint-order=\"stroke\"");
    }
    // The same counts as text, including the empty buckets that have no bar.
    html += "</svg><details><summary>数値で見る</summary><table class=\"figures-table\"><thead><tr>"
            "<th>ポイント</th><th class=\"num\">件数</th></tr></thead><tbody>";
    for (const PointsBucket &b : histogram.buckets)
        html += "<tr><th scope=\"row\">" + Grouped(b.low) + "〜" + Grouped(b.high)
            + "</th><td class=\"num\">" + Grouped(b.count) + "</td></tr>";
    html += "</tbody></table></details><figcaption>" + words + "</figcaption></figure>\n";
    return html;
}

// Draws the record as a staircase. The steps must rise in points as well as in time: the last one
// is taken for the current record and sets the top of the scale.
std::string RecordsFigure(const std::vector<RecordStep> &steps, int64_t nowMs)
{
    const std::string heading = "最高点の移り変わり";
    std::string words;
    if (steps.empty()) {
        words = "まだ登録がありません。";
    } else {
        const RecordStep &last = steps.back();
        // The number of changes is the number of steps, so the very first record counts as one.
        words = "いまの最高点は " + Name(last.name) + " さんの " + Grouped(last.points)
            + " ポイント（" + LocalDateTime(last.registeredAtMs) + "）。最高点はこれまでに "
            + Grouped(static_cast<int64_t>(steps.size())) + " 回塗り替えられました。";
    }
    std::string html = FigureOpen("records", heading);
    html += SvgOpen("rec", heading, words);
    const Scale scale = NiceScale(steps.empty() ? 0 : steps.back().points);
    const double top = scale.Top();
    html += YGrid(scale, kRight, "ポイント");
    html += Line(kLeft, kBottom, kRight, kBottom, kMuted);
    if (steps.empty()) {
        html += Empty("まだ登録がありません");
    } else {
        // The axis begins at the first record, whose dot therefore sits on the left edge.
        const int64_t from = steps.front().registeredAtMs;
        // To today: the last record has held from its date until now.
        const int64_t to = std::max(nowMs, steps.back().registeredAtMs);
        // With a single moment there is no span to divide by, so it goes to the middle.
        const auto xOf = [&](int64_t ms) {
            return to == from ? (kLeft + kRight) / 2
                              : kLeft
                    + (kRight - kLeft) * static_cast<double>(ms - from)
                        / static_cast<double>(to - from);
        };
        const auto yOf = [&](uint32_t p) {
            return kBottom - (kBottom - kTop) * p / top;
        };
        // Each later step goes across at the old height and then up, since a record holds until it
        // is beaten. Records of 1000 and 2000 points, the second halfway to now, give "M46
        // 110H186V30H326".
        std::string path = "M" + Num(xOf(from)) + " " + Num(yOf(steps.front().points));
        for (std::size_t i = 1; i < steps.size(); ++i)
            path += "H" + Num(xOf(steps[i].registeredAtMs)) + "V" + Num(yOf(steps[i].points));
        // Extends the last record to the right edge, which stands for now.
        path += "H" + Num(kRight);
        html += "<path d=\"" + path
            + "\" class=\"ac\" fill=\"none\" stroke-width=\"2.5\" stroke-linejoin=\"round\"/>";
        // Drawn after the path, so that the dots cover the line's corners.
        for (const RecordStep &s : steps)
            html += "<circle cx=\"" + Num(xOf(s.registeredAtMs)) + "\" cy=\"" + Num(yOf(s.points))
                + "\" r=\"4\" class=\"dot\" stroke-width=\"2\"><title>"
                + LocalDateTime(s.registeredAtMs) + " " + Name(s.name) + " " + Grouped(s.points)
                + " ポイント</title></circle>";
        const RecordStep &last = steps.back();
        const double x = xOf(last.registeredAtMs);
        const bool left = x > (kLeft + kRight) / 2;
        // A record at the top of the scale has y 30, and its label would land at 20, level with
        // the axis unit; the max holds it at 34.
        html += Label(left ? x - 8 : x + 8, std::max(kTop + 4, yOf(last.points) - 10),
                      Grouped(last.points) + " " + Name(last.name, 12), left ? "end" : "start",
                      "ac halo", " font-weight=\"bold\" paint-order=\"stroke\"");
        // Takes the same range and edges as xOf, or the ticks would not match the dots.
        html += TimeAxis(from, to, kLeft, kRight);
    }
    html += "</svg>";
    if (!steps.empty()) {
        html += "<details><summary>数値で見る</summary><table class=\"figures-table\"><thead><tr>"
                "<th>日時</th><th class=\"num\">ポイント</th><th>お名前</th></tr></thead><tbody>";
        // Newest first, the reverse of the drawing order.
        for (auto it = steps.rbegin(); it != steps.rend(); ++it)
            html += "<tr><th scope=\"row\">" + LocalDateTime(it->registeredAtMs)
                + "</th><td class=\"num\">" + Grouped(it->points) + "</td><td>" + Name(it->name)
                + "</td></tr>";
        html += "</tbody></table></details>";
    }
    return html + "<figcaption>" + words + "</figcaption></figure>\n";
}

namespace {

// One point of the player chart: a registration, or the registrations of one stretch of time
// when there are too many to draw apart (their best points and their mean hit percentage).
struct PlayerPoint
{
    // For a gathered stretch, the time of its first registration.
    int64_t ms = 0;
    uint32_t points = 0;
    double percent = 0;
    // How many registrations the point stands for, and the divisor of the mean.
    int64_t count = 1;
};

// At most kMaxPlayerPoints points: past that, the time span is cut into that many stretches.
constexpr std::size_t kMaxPlayerPoints = 120;

// Gathers registrations in one pass, which works only if they are sorted by time: a stretch is
// closed as soon as an entry falls into another one.
std::vector<PlayerPoint> PlayerPoints(const std::vector<StoredEntry> &regs)
{
    std::vector<PlayerPoint> out;
    // An empty history returns here too, so front() and back() below have an element.
    if (regs.size() <= kMaxPlayerPoints) {
        for (const StoredEntry &e : regs)
            out.push_back({e.registeredAtMs, e.registration.points,
                           static_cast<double>(e.registration.percent), 1});
        return out;
    }
    const int64_t from = regs.front().registeredAtMs, to = regs.back().registeredAtMs;
    // Adding 1 keeps the newest entry inside the last stretch: a span of 1200 ms gives a width of
    // 11 and a highest slot of 109, where a width of 10 would give slot 120, one too many.
    const int64_t width = std::max<int64_t>(1, (to - from) / kMaxPlayerPoints + 1);
    double percentSum = 0;
    for (const StoredEntry &e : regs) {
        const int64_t slot = (e.registeredAtMs - from) / width;
        // The slot of the open point is worked out again from its ms, which lies in the same
        // stretch. Stretches without registrations yield no point.
        if (out.empty() || (out.back().ms - from) / width != slot) {
            // The sum still belongs to the previous stretch, so its mean must be taken before the
            // sum is reset.
            if (!out.empty())
                out.back().percent = percentSum / static_cast<double>(out.back().count);
            // The count starts at 0 because the lines after this block add the entry itself.
            out.push_back({e.registeredAtMs, e.registration.points, 0, 0});
            percentSum = 0;
        }
        PlayerPoint &p = out.back();
        p.points = std::max(p.points, e.registration.points);
        percentSum += e.registration.percent;
        ++p.count;
    }
    // No later entry closes the last stretch, so its mean is taken here.
    out.back().percent = percentSum / static_cast<double>(out.back().count);
    return out;
}

} // namespace

// Two lines over one time axis: points on the left scale, hit percentage on the right one.
std::string PlayerFigure(const PlayerHistory &player)
{
    const std::string heading = "ポイントと正解率の推移";
    const auto &regs = player.registrations;
    std::string words = Grouped(player.count) + " 回の登録";
    // The count covers all of the player's registrations, while regs may hold only the recent
    // ones; the caption then says so.
    if (static_cast<int64_t>(regs.size()) < player.count)
        words += "（図は最近の " + Grouped(static_cast<int64_t>(regs.size())) + " 回）";
    // Fewer points than registrations means they were gathered, which the caption mentions as
    // well.
    const std::vector<PlayerPoint> shown = PlayerPoints(regs);
    if (shown.size() < regs.size())
        words += "（図は期間ごとの最高ポイントと平均正解率）";
    words += "。ベストは " + Grouped(player.best.registration.points) + " ポイント（"
        + Grouped(player.bestRank) + " 位、" + LocalDateTime(player.best.registeredAtMs)
        + "）、最新は " + Grouped(player.latest.registration.points) + " ポイント・正解率 "
        + Grouped(player.latest.registration.percent) + " %（"
        + LocalDateTime(player.latest.registeredAtMs) + "）。すべての登録は下の表にあります。";

    std::string html = FigureOpen("player", heading);
    html += SvgOpen("player", heading, words);
    constexpr double right = kRight - 30; // room for the percentages' own axis on the right
    // Taken from the registrations drawn, not from player.best, which may be older than all of
    // them and would flatten the lines.
    uint32_t most = 0;
    for (const StoredEntry &e : regs)
        most = std::max(most, e.registration.points);
    const Scale scale = NiceScale(most);
    const double top = scale.Top();
    html += YGrid(scale, right, "ポイント");
    // The percentages have an axis of their own, 0 to 100 in quarters, ticked outside the plot
    // rather than on the points' grid lines.
    html += Line(right, kTop, right, kBottom, kMuted);
    // Marks at 190, 150, 110, 70 and 30 for 0, 25, 50, 75 and 100 percent.
    for (int i = 0; i <= 4; ++i) {
        const double y = kBottom - (kBottom - kTop) * i / 4;
        html += Line(right, y, right + 4, y, kSecond);
        html += Label(right + 7, y + 4, std::to_string(25 * i), "start", kSecond);
    }
    html += Label(kRight + 12, kTop - 10, "%", "end", kSecond);
    html += LegendItem(kLeft + 40, kAccent, "", "ポイント");
    html += LegendItem(kLeft + 140, kSecond, " stroke-dasharray=\"5 3\"", "正解率");
    html += Line(kLeft, kBottom, right, kBottom, kMuted);
    // Without registrations only the axes and the legend are drawn.
    if (!regs.empty()) {
        const int64_t from = regs.front().registeredAtMs, to = regs.back().registeredAtMs;
        const double inner = 10; // dots at the ends stay inside the plot
        // Times run from x 56 to 286, or sit at 171 when there is only one moment.
        const auto xOf = [&](int64_t ms) {
            return to == from ? (kLeft + right) / 2
                              : kLeft + inner
                    + (right - kLeft - 2 * inner) * static_cast<double>(ms - from)
                        / static_cast<double>(to - from);
        };
        // One mapping for both lines; full is the value at the top of the plot, the scale's top
        // for points and 100 for percentages. At 75 percent y is 70.
        const auto yOf = [&](double v, double full) {
            return kBottom - (kBottom - kTop) * v / full;
        };
        std::string points, percent;
        for (const PlayerPoint &p : shown) {
            const std::string x = Num(xOf(p.ms));
            points += (points.empty() ? "" : " ") + x + "," + Num(yOf(p.points, top));
            percent += (percent.empty() ? "" : " ") + x + "," + Num(yOf(p.percent, 100));
        }
        // Percentages come first, so that the points line lies over them where they cross.
        html += "<polyline points=\"" + percent
            + "\" class=\"sc\" fill=\"none\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"/>";
        html += "<polyline points=\"" + points
            + "\" class=\"ac\" fill=\"none\" stroke-width=\"2\" stroke-linejoin=\"round\"/>";
        // Dots only while they stay apart; past that the lines carry it.
        if (shown.size() <= 60 && shown.size() == regs.size())
            for (const PlayerPoint &p : shown)
                html += "<circle cx=\"" + Num(xOf(p.ms)) + "\" cy=\"" + Num(yOf(p.points, top))
                    + "\" r=\"3.5\" class=\"fill-ac\"><title>" + LocalDateTime(p.ms) + " "
                    + Grouped(p.points) + " ポイント・" + Num(p.percent) + " %</title></circle>";
        // Looked up by id, since the best may not be among the registrations held here; then no
        // ring is drawn. The ring stands at the entry's own time, whereas a gathered point stands
        // at its stretch's first one.
        const auto best = std::find_if(
            regs.begin(), regs.end(), [&](const StoredEntry &e) { return e.id == player.best.id; });
        if (best != regs.end()) {
            const double x = xOf(best->registeredAtMs);
            const double y = yOf(best->registration.points, top);
            html += "<circle cx=\"" + Num(x) + "\" cy=\"" + Num(y)
                + "\" r=\"7\" fill=\"none\" class=\"mk\" stroke-width=\"2.5\"/>";
            const bool left = x > (kLeft + right) / 2;
            // Clears the ring's radius of 7 sideways and, like the record label, does not rise
            // above the plot.
            html += Label(left ? x - 10 : x + 10, std::max(kTop + 4, y - 8),
                          "ベスト " + Grouped(best->registration.points), left ? "end" : "start",
                          "mk halo", " font-weight=\"bold\" paint-order=\"stroke\"");
        }
        // The ends are moved in by the same margin as in xOf, which keeps the first and last ticks
        // under the first and last dots.
        html +=
            TimeAxis(from, to, kLeft + (to == from ? 0 : inner), right - (to == from ? 0 : inner));
    }
    html += "</svg><figcaption>" + words + "</figcaption></figure>\n";
    return html;
}
