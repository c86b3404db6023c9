/*
 * Turns ranking data into whole HTML pages, built up as strings, and turns the request's query
 * string into a checked ListQuery. ParseListQuery settles which view is asked for and refuses
 * combinations that no view serves. The list renderers then fill a View with what sets them apart
 * and hand it to Render, which writes the page around the table, while the player and error pages
 * are put together on their own. All pages share the same order: Opening leaves the header
 * paragraph open, the caller adds its caption, Navigation closes that paragraph, and kClosing ends
 * the main element the caller opened. Stored text is CP932 and is converted and escaped at the
 * point where it enters the page.
 */
#include "web/ranking_page.h"

#include "web/html_escape.h"

#include "model/ranking_order.h"
#include "net/cp932_text.h"
#include "net/ranking_protocol.h"
#include "web/query_text.h"
#include "web/ranking_api.h"
#include "web/ranking_charts.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace {

constexpr const char *kStyle = R"css(
:root { color-scheme: light dark; --ink: #1f2933; --muted: #505b67; --line: #d5dbe2;
        --accent: #1a5bc4; --paper: #ffffff; --back: #f3f5f8; --head: #eef2f6; --mark: #b93d0a;
        --second: #157a3a; --hover: #eef4ff; --top: #1a4593; --top2: #1f5bc0; }
@media (prefers-color-scheme: dark) {
  :root { --ink: #e6e9ed; --muted: #a9b4bf; --line: #33404d; --accent: #8ab4ff; --paper: #1a2129;
          --back: #0f1419; --head: #222b35; --mark: #ff9a5c; --second: #5fd38a; --hover: #222d3a;
          --top: #12264d; --top2: #1a3a73; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--back); color: var(--ink);
       font-family: "IPAPGothic", "IPAGothic", "Noto Sans CJK JP", "Hiragino Sans", "Meiryo",
                    sans-serif;
       font-size: 15px; line-height: 1.5; }
a { color: var(--accent); }
header { background: linear-gradient(135deg, var(--top), var(--top2)); color: #fff;
         padding: 18px 32px 14px; }
header h1 { margin: 0; font-size: 24px; letter-spacing: 0.04em; }
header h1 a { color: #fff; text-decoration: none; }
header p { margin: 4px 0 0; font-size: 14px; }
.bar { max-width: 1180px; margin: 0 auto; padding: 12px 24px 0; display: flex; flex-wrap: wrap;
       gap: 10px 24px; align-items: center; justify-content: space-between; }
nav.views ul { display: flex; flex-wrap: wrap; gap: 6px; margin: 0; padding: 0;
               list-style: none; }
nav.views a { display: block; padding: 6px 14px; border-radius: 999px; text-decoration: none;
              white-space: nowrap;
              background: var(--paper); border: 1px solid var(--line); color: var(--accent); }
nav.views a[aria-current] { background: var(--accent); border-color: var(--accent);
                            color: var(--paper); font-weight: bold; }
form.search { display: flex; gap: 6px; align-items: center; }
form.search label { font-size: 14px; }
form.search input { font: inherit; width: 12em; padding: 5px 8px; border: 1px solid var(--muted);
                    border-radius: 6px; background: var(--paper); color: var(--ink); }
form.search button { font: inherit; padding: 5px 14px; border-radius: 6px; cursor: pointer;
                     border: 1px solid var(--accent); background: var(--accent);
                     color: var(--paper); }
main { max-width: 1180px; margin: 0 auto; padding: 12px 24px 40px; }
.board { background: var(--paper); border-radius: 10px; overflow-x: auto;
         box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); }
.board:focus-visible { outline: 2px solid var(--accent); outline-offset: 2px; }
table { width: 100%; border-collapse: collapse; table-layout: fixed; }
col.rank { width: 64px; } col.name { width: 19%; } col.points { width: 92px; }
col.percent { width: 76px; } col.age { width: 60px; } col.sex { width: 74px; }
col.date { width: 146px; }
th, td { padding: 9px 12px; text-align: left; vertical-align: top;
         border-bottom: 1px solid var(--line); }
th { background: var(--head); color: var(--ink); font-size: 13px; font-weight: bold;
     white-space: nowrap; }
tbody tr:last-child td { border-bottom: none; }
tbody tr:hover { background: var(--hover); }
td.rank { text-align: center; font-weight: bold; white-space: nowrap; }
td.num, th.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.points { font-weight: bold; color: var(--accent); }
td.name { font-weight: bold; overflow-wrap: anywhere; }
td.comment { overflow-wrap: anywhere; }
td.comment details { display: inline; }
td.comment summary { display: inline; color: var(--accent); cursor: pointer; }
td.date { color: var(--muted); white-space: nowrap; font-size: 13px; padding-top: 11px; }
td.small { overflow-wrap: anywhere; }
.none { color: var(--muted); }
.medal { display: inline-block; min-width: 1.9em; padding: 1px 6px; border-radius: 999px;
         color: #1f2933; }
.medal.r1 { background: #f0c94a; } .medal.r2 { background: #c5ccd4; }
.medal.r3 { background: #dea06a; }
.empty { padding: 40px; text-align: center; }
.message { padding: 24px 28px; } .message h2 { margin-top: 0; font-size: 20px; }
nav.pager { display: flex; flex-wrap: wrap; gap: 6px; justify-content: center; margin: 14px 0; }
nav.pager a, nav.pager span { min-width: 2.4em; padding: 5px 10px; border-radius: 6px;
         text-align: center; text-decoration: none; font-size: 14px; }
nav.pager a { background: var(--paper); color: var(--accent); border: 1px solid var(--line); }
nav.pager a:hover { border-color: var(--accent); }
nav.pager span.current { background: var(--accent); color: var(--paper); }
td.name a { color: var(--accent); text-decoration: underline; text-underline-offset: 3px; }
.figures { display: grid; grid-template-columns: repeat(auto-fit, minmax(372px, 1fr)); gap: 16px;
           margin-top: 18px; }
figure.chart { margin: 0; background: var(--paper); border-radius: 10px; padding: 14px 16px 12px;
               box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); min-width: 0; }
figure.chart h2 { margin: 0 0 6px; font-size: 16px; }
svg.chart-svg { display: block; max-width: 100%; height: auto; margin: 0 auto; }
svg.chart-svg text { font-size: 13px; fill: var(--muted); }
svg.chart-svg text.ac { fill: var(--accent); } svg.chart-svg text.mk { fill: var(--mark); }
svg.chart-svg text.sc { fill: var(--second); }
svg.chart-svg text.halo { stroke: var(--paper); stroke-width: 4px;
                          stroke-linejoin: round; }
svg.chart-svg line.gr { stroke: var(--line); } svg.chart-svg line.ax { stroke: var(--muted); }
svg.chart-svg .ac { stroke: var(--accent); } svg.chart-svg .sc { stroke: var(--second); }
svg.chart-svg .mk { stroke: var(--mark); }
svg.chart-svg rect.bar { fill: var(--accent); } svg.chart-svg rect.bar.mk { fill: var(--mark); }
svg.chart-svg circle.dot { fill: var(--paper); } svg.chart-svg circle.fill-ac { fill: var(--accent); }
figure.chart figcaption { margin-top: 6px; color: var(--muted); font-size: 13px; }
figure.chart details { margin-top: 6px; font-size: 13px; }
figure.chart summary { color: var(--accent); cursor: pointer; }
table.figures-table, table.history { table-layout: auto; }
table.figures-table th, table.figures-table td { padding: 4px 8px; }
a.back { display: inline-block; margin-bottom: 14px; color: var(--accent); }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 12px;
         margin-bottom: 16px; }
.card { background: var(--paper); border-radius: 10px; padding: 12px 16px;
        box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); }
.card .label { color: var(--muted); font-size: 13px; }
.card .value { font-size: 24px; font-weight: bold; color: var(--accent); }
.card .sub { color: var(--muted); font-size: 13px; }
.player-figure { margin-bottom: 16px; }
@media (max-width: 760px) {
  header { padding: 14px 16px 12px; }
  .bar { padding: 10px 10px 0; }
  nav.views ul { gap: 4px; }
  nav.views a { padding: 6px 9px; }
  main { padding: 10px 10px 30px; }
  figure.chart { padding: 12px 12px 10px; }
  .figures { grid-template-columns: 1fr; }
  /* One card a row: rank beside the name and points, the rest beneath them. */
  table.ranking colgroup, table.ranking thead, table.history thead { display: none; }
  table.ranking tr, table.history tr { display: grid; column-gap: 10px; padding: 8px 10px;
                                       border-bottom: 1px solid var(--line); }
  table.ranking td, table.history td { display: block; padding: 0; border: none; }
  table.ranking tr { grid-template-columns: 3em auto auto 1fr auto; }
  table.ranking td.rank { grid-row: 1 / span 4; }
  table.ranking td.name { grid-column: 2 / 5; }
  table.ranking td.points { grid-column: 5; }
  table.ranking td:nth-child(4) { grid-column: 2; text-align: left; }
  table.ranking td:nth-child(5)::before { content: "年齢 "; color: var(--muted); }
  table.ranking td.comment, table.ranking td.date { grid-column: 2 / 6; padding-top: 2px; }
  table.history tr { grid-template-columns: auto auto 1fr auto; }
  table.history td.date { grid-column: 1 / 4; padding-top: 0; }
  table.history td.points { grid-column: 4; }
  table.history td:nth-child(3) { grid-column: 1; text-align: left; }
  table.history td:nth-child(4)::before { content: "年齢 "; color: var(--muted); }
  table.history td.comment { grid-column: 1 / 5; }
}
)css";

// Goes into a double-quoted attribute as it stands, so it must hold no quote or markup.
constexpr const char *kDescription =
    "Hakodrop のオンラインランキング。全期間・今日・今週・今月の順位、お名前での検索、"
    "プレイヤーごとの記録とグラフ。";

// Comments longer than this many characters show their start, the rest behind a disclosure, so
// that one long comment does not stretch its row down the page.
constexpr std::size_t kShownCommentChars = 80;

// The result is ready for the page and must not be escaped again. Navigation also puts it inside a
// quoted attribute, so the escaping has to hold there as well as between tags.
std::string Text(std::string_view cp932)
{
    return EscapeHtml(Cp932ToUtf8Lenient(cp932));
}

// A comment, its start alone when it is long, the rest behind "続き".
std::string Comment(std::string_view cp932)
{
    // Kept unescaped while counting and cutting. Escaping first would count an entity such as
    // "&amp;" as five characters and could cut it in half.
    const std::string utf8 = Cp932ToUtf8Lenient(cp932);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a UTF-8 character. Skipping them counts characters
        // rather than bytes and means a cut can only fall on a character's first byte.
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80)
            continue;
        // The count is compared before it is raised, so the test first holds at the 81st
        // character. A comment of exactly 80 reaches the end of the loop and is shown whole; one
        // of 81 is cut at the first byte of its last character. Both halves are escaped
        // separately.
        if (chars++ == kShownCommentChars)
            return EscapeHtml(utf8.substr(0, i)) + "<details><summary>…続き</summary>"
                + EscapeHtml(utf8.substr(i)) + "</details>";
    }
    return EscapeHtml(utf8);
}

// Returns HTML, not plain text: a value outside 0 to 2 gives a dash in a span, so callers must
// append it unescaped.
std::string Sex(int sex)
{
    switch (sex) {
    case 0:
        return "男性";
    case 1:
        return "女性";
    case 2:
        return "非公開";
    default:
        return "<span class=\"none\">—</span>";
    }
}

// A name that leads to its player's page, by its exact bytes whatever they are.
std::string NameLink(const std::string &cp932)
{
    // The address is made from the stored bytes and only the visible label from the converted
    // text, so a name that converts imperfectly still leads to its own entries. An empty name is a
    // player like the others: it gets a placeholder label to click on, and ParseListQuery keeps an
    // empty player apart from none.
    return "<a href=\"list_ranking.php?player=" + NameQueryValue(cp932) + "\">"
        + (cp932.empty() ? "<span class=\"none\">（名無し）</span>" : Text(cp932)) + "</a>";
}

// query: what every link carries along besides the page, HTML-escaped ("&amp;period=week").
std::string PageLink(int64_t page, const std::string &label, const std::string &query)
{
    // The query follows the page number directly, so it must be empty or start with its own
    // "&amp;". Label and query are inserted as they are.
    return "<a href=\"list_ranking.php?page=" + std::to_string(page) + query + "\">" + label
        + "</a>";
}

// where names the pager among the page's two ("上", "下"), as landmarks need names of their own.
std::string Pager(int64_t page, int64_t pages, const std::string &query, const char *where)
{
    // With a single page there is nowhere to go, so neither of the two places gets a navigation
    // landmark.
    if (pages <= 1)
        return {};
    std::string html = "<nav class=\"pager\" aria-label=\"ページ送り（";
    html += where;
    html += "）\">";
    // A page past the end gets no link back: from page 9 of 5, "previous" would lead to page 8,
    // which is just as empty. The numbered links still offer the last page.
    if (page > 1 && page <= pages)
        html += PageLink(page - 1, "« 前へ", query);
    bool gap = false;
    for (int64_t p = 1; p <= pages; ++p) {
        // The first page, the last and two on either side of the current one are shown. Page 10 of
        // 20 gives 1 … 8 9 10 11 12 … 20, and page 1 of 20 gives 1 2 3 … 20.
        const bool shown = p == 1 || p == pages || (p >= page - 2 && p <= page + 2);
        if (!shown) {
            // One ellipsis stands for a whole run of hidden pages; the flag is cleared by the next
            // page shown, so the run after the current page gets its own. A run may be a single
            // page: on page 5 of 20 the first ellipsis hides just page 2.
            if (!gap)
                html += "<span class=\"gap\">…</span>";
            gap = true;
            continue;
        }
        gap = false;
        // For a page past the end no number equals it, so nothing is marked as current.
        html += p == page
            ? "<span class=\"current\" aria-current=\"page\">" + Grouped(p) + "</span>"
            : PageLink(p, Grouped(p), query);
    }
    if (page < pages)
        html += PageLink(page + 1, "次へ »", query);
    return html + "</nav>";
}

// Ties a period to its word in the address and its wording on the page. Parsing, the captions and
// the period links' queries read the same table, but the tabs in Navigation spell their addresses
// out, so a changed key has to be changed there too.
struct PeriodName
{
    Period period;
    const char *key; // in the query
    const char *caption;
    const char *label; // of the period alone
};
// Period::All is left out on purpose of the lookups: it is the default when no period is given,
// "period=all" is refused by ParseListQuery, and PeriodLabel supplies its label as the fallback.
constexpr PeriodName kPeriods[] = {{Period::Today, "today", "今日の", "今日"},
                                   {Period::Week, "week", "今週の", "今週"},
                                   {Period::Month, "month", "今月の", "今月"}};

// The page's head and its header, up to the caption's text.
std::string Opening(const std::string &title)
{
    // Returns with the header's paragraph still open. The caller appends its caption, then
    // Navigation, whose first characters close it.
    std::string html = "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<meta name=\"description\" content=\"";
    html += kDescription;
    html += "\">\n<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
    // Inserted as it is, so the caller has to escape any stored text in the title, as
    // RenderPlayerPage does through Text.
    html += title;
    html += "</title>\n<link rel=\"icon\" href=\"favicon.svg\" type=\"image/svg+xml\">\n<style>";
    html += kStyle;
    html += "</style>\n</head>\n<body>\n<header><h1><a href=\"list_ranking.php\">Hakodrop "
            "ランキング</a></h1><p>";
    return html;
}

// What follows the header on every page: the periods (current marked, or none) and the search
// form, holding searched (CP932) when given. The form sends UTF-8 and says so.
std::string Navigation(std::optional<Period> current, std::string_view searched = {},
                       bool best = false)
{
    // Closes the paragraph and header that Opening left open, so this must come straight after the
    // caption.
    std::string html = "</p></header>\n<div class=\"bar\"><nav class=\"views\" "
                       "aria-label=\"期間\"><ul>";
    // An empty current equals no period, so passing nullopt leaves all four period tabs unmarked.
    const auto tab = [&](Period period, const char *href, const char *label) {
        html += "<li><a href=\"";
        html += href;
        html += "\"";
        if (current == period)
            html += " aria-current=\"page\"";
        html += ">";
        html += label;
        html += "</a></li>";
    };
    tab(Period::All, "list_ranking.php", "全期間");
    tab(Period::Today, "list_ranking.php?period=today", "今日");
    tab(Period::Week, "list_ranking.php?period=week", "今週");
    tab(Period::Month, "list_ranking.php?period=month", "今月");
    // The view by player is not a Period, hence its own flag. RenderBestView leaves current empty
    // when it sets the flag, so two tabs are never marked together.
    html += std::string("<li><a href=\"list_ranking.php?view=best\"")
        + (best ? " aria-current=\"page\"" : "") + ">プレイヤー別</a></li>";
    // The hidden cs field does two jobs in ParseListQuery: it names the encoding of the typed
    // name, and it is the sign that a "+" in the query stands for a space.
    html += "</ul></nav>\n<form class=\"search\" role=\"search\" action=\"list_ranking.php\" "
            "method=\"get\" accept-charset=\"utf-8\"><input type=\"hidden\" name=\"cs\" "
            "value=\"utf-8\"><label for=\"search-name\">お名前で探す</label><input "
            "id=\"search-name\" type=\"search\" name=\"name\" autocomplete=\"off\" "
            "enterkeyhint=\"search\" value=\"";
    html += Text(searched);
    html += "\"><button type=\"submit\">探す</button></form></div>\n";
    return html;
}

// Closes the main element too, which each renderer opens itself after Navigation.
constexpr const char *kClosing = "</main>\n</body>\n</html>\n";

// What a view of the list shows besides its rows.
constexpr const char *kNoneFound = "<p class=\"empty\">当てはまる登録はありません。</p>\n";

// The defaults describe the plain ranking of all time, so RenderRankingPage sets little, and each
// other view overrides what differs. The strings that hold HTML go into the page unescaped;
// searched is the exception and is escaped by Navigation.
struct View
{
    int64_t count = 0; // entries over all its pages
    std::string caption; // before "登録 N 件"
    std::string query; // carried along by every link, HTML-escaped
    // Shown only when the count is 0 and no cursor was followed. An empty page of a list that does
    // have entries gets a link to the first page instead.
    std::string none = "<p class=\"empty\">まだ登録がありません。</p>\n"; // when count is 0
    std::string figures; // the pictures under the table, HTML
    std::optional<Period> current = Period::All; // the tab to mark
    std::string searched; // CP932, for the search form
    // The view by player, paged by cursor rather than by number: its own links, and no count.
    bool best = false;
    bool continued = false; // after a cursor, not from the top
    // Placed in the link's address without further encoding, so it must be a cursor as CursorOf
    // writes it, not text from the request.
    std::string next; // the cursor of the next page; empty at the end
};

// The pager of a view paged by cursor: back to the top, and on.
std::string CursorPager(const View &view, const char *where)
{
    // Absent only when everything fits on one page: at the top with nothing after it. A cursor
    // leads forward only, so the way back is a link to the start rather than to the page before.
    if (!view.continued && view.next.empty())
        return {};
    std::string html = "<nav class=\"pager\" aria-label=\"ページ送り（";
    html += where;
    html += "）\">";
    if (view.continued)
        html += "<a href=\"list_ranking.php?view=best\">« 最初から</a>";
    if (!view.next.empty())
        html += "<a href=\"list_ranking.php?view=best&amp;after=" + view.next + "\">次へ »</a>";
    return html + "</nav>";
}

// Writes the list page for all the views. Ranks runs parallel to entries and must be at least as
// long, since row i reads ranks[i] unchecked. Page counts from 1; the view by player passes 1 and
// is paged by its cursor instead.
std::string Render(const std::vector<StoredEntry> &entries, const std::vector<int64_t> &ranks,
                   int page, const View &view)
{
    // Serves the numbered views only; with view.best set neither the header nor the pager looks at
    // it.
    const int64_t pages = PageCount(view.count);
    std::string html;
    html.reserve(4096 + view.figures.size() + entries.size() * 600);
    html += Opening(page > 1 ? "Hakodrop ランキング（" + Grouped(page) + " ページ）"
                             : "Hakodrop ランキング");
    html += view.caption;
    if (!view.best) {
        html += "登録 ";
        html += Grouped(view.count);
        html += " 件";
    }
    // The position is left out for a page past the end, where it would read like "9 / 5".
    if (!view.best && pages > 1 && page <= pages)
        html += " ・ " + Grouped(page) + " / " + Grouped(pages) + " ページ";
    html += Navigation(view.current, view.searched, view.best);
    html += "<main>\n";
    html += view.best ? CursorPager(view, "上") : Pager(page, pages, view.query, "上");
    html += "<div class=\"board\" role=\"region\" aria-label=\"ランキング表\" tabindex=\"0\">\n";

    if (entries.empty()) {
        // Tells an empty list from an empty page. With no entries at all the view's own message
        // appears; on page 9 of 5, or after a cursor with nothing behind it, the reader gets a
        // link to the start of the same view.
        html += view.count == 0 && !view.continued
            ? view.none
            : "<p class=\"empty\">このページには登録がありません。"
                + (view.best ? "<a href=\"list_ranking.php?view=best\">最初のページへ</a>"
                             : PageLink(1, "最初のページへ", view.query))
                + "</p>\n";
    } else {
        // The col elements, the headings and the cells written below must keep the same order and
        // number, because the fixed table layout takes its widths from the col elements. The
        // comment column has no width of its own and takes what is left.
        html += "<table class=\"ranking\">\n<colgroup><col class=\"rank\"><col class=\"name\"><col "
                "class=\"points\"><col class=\"percent\"><col class=\"age\"><col class=\"sex\">"
                "<col><col class=\"date\"></colgroup>\n<thead><tr><th>順位</th><th>お名前</th><th "
                "class=\"num\">ポイント</th>"
                "<th class=\"num\">正解率</th><th>年齢</th><th>性別</th><th>コメント</th>"
                "<th>登録日時</th></tr></thead>\n<tbody>\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const StoredEntry &e = entries[i];
            const Registration &r = e.registration;
            // Doubles as part of the medal's class name. That works because only ranks up to 3 get
            // a medal, and grouping adds no comma to a single digit.
            const std::string rank = Grouped(ranks[i]);
            html += "<tr><td class=\"rank\">";
            html +=
                ranks[i] <= 3 ? "<span class=\"medal r" + rank + "\">" + rank + "</span>" : rank;
            html += "</td><td class=\"name\">";
            html += NameLink(r.name);
            html += "</td><td class=\"num points\">" + Grouped(r.points);
            html += "</td><td class=\"num\">" + std::to_string(r.percent) + "%";
            html += "</td><td class=\"small\">";
            // Age is stored text, not a number, so it is escaped like a name, and an empty one
            // shows a dash.
            html += r.age.empty() ? "<span class=\"none\">—</span>" : Text(r.age);
            html += "</td><td class=\"small\">" + Sex(r.sex);
            html += "</td><td class=\"comment\">" + Comment(r.comment);
            html += "</td><td class=\"date\">" + LocalDateTime(e.registeredAtMs) + "</td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }
    html += "</div>\n";
    html += view.best ? CursorPager(view, "下") : Pager(page, pages, view.query, "下");
    // Under the table, so that a phone's first screen shows the top entries.
    if (!view.figures.empty())
        html += "<section class=\"figures\" aria-label=\"図\">\n" + view.figures + "</section>\n";
    html += "\n";
    html += kClosing;
    return html;
}

} // namespace

int64_t PageCount(int64_t entries)
{
    // Rounds up: kPageSize entries make one page and one entry more makes two. The lower bound of
    // 1 gives an empty list a first page, so page 1 is never past the end.
    return std::max<int64_t>(1, (entries + kPageSize - 1) / kPageSize);
}

std::string PeriodLabel(Period period)
{
    // Period::All has no row in the table, so it falls through to the last return.
    for (const PeriodName &p : kPeriods)
        if (p.period == period)
            return p.label;
    return "全期間";
}

std::string RenderRankingPage(const RankingSlice &slice, int page, const std::string &figures)
{
    // Caption and query stay empty, so the header shows just the count and the page links carry
    // nothing but the page number.
    View view;
    view.count = slice.visible;
    view.figures = figures;
    return Render(slice.entries, RanksOf(slice), page, view);
}

Parsed<ListQuery> ParseListQuery(std::string_view query)
{
    // Reads the page number first and passes its rejection on unchanged. A query that gets past
    // this has been split successfully once, which is what lets the fields below be used without a
    // check.
    const auto page = ParsePageQuery(query);
    if (!page.value)
        return {std::nullopt, page.rejection};
    ListQuery list;
    list.page = *page.value;
    auto fields = SplitQuery(query); // it parsed above
    // A form writes a space as "+" (and a "+" as %2B); the game and the page's links never do.
    std::string spaced;
    for (const QueryField &field : *fields.value)
        if (field.key == "cs" && ParseQueryCharset(field.value) == QueryCharset::Utf8) {
            // Works on the raw query, where a typed plus still stands as %2B and cannot be taken
            // for a space: "name=a+b%2Bc" becomes "name=a%20b%2Bc", the name "a b+c". The search
            // for the next "+" ends because the replacement contains none.
            spaced = query;
            for (std::size_t at; (at = spaced.find('+')) != std::string::npos;)
                spaced.replace(at, 1, "%20");
            // Replaces the very list the loop is walking through, so the break after it is
            // required: another step would use iterators into the old list.
            fields = SplitQuery(spaced);
            break;
        }
    const auto refuse = [](std::string reason) {
        return Parsed<ListQuery> {std::nullopt, Rejection {400, std::move(reason)}};
    };
    // Names are kept as received until all fields have been seen, since cs may come after the name
    // it describes.
    QueryCharset charset = QueryCharset::Unmarked;
    std::optional<std::string> name, player;
    // Should a key occur twice here, the later value wins. Keys without a branch, among them page,
    // which was read above, pass without effect.
    for (const QueryField &field : *fields.value) {
        if (field.key == "period") {
            // The word must match a key exactly, case included.
            const auto known =
                std::find_if(std::begin(kPeriods), std::end(kPeriods),
                             [&](const PeriodName &p) { return field.value == p.key; });
            if (known == std::end(kPeriods))
                return refuse("Period must be today, week or month");
            list.period = known->period;
        } else if (field.key == "name") {
            name = field.value;
        } else if (field.key == "player") {
            player = field.value;
        } else if (field.key == "view") {
            if (field.value != "best")
                return refuse("The view must be best");
            list.best = true;
        } else if (field.key == "after") {
            list.after = ParseCursor(field.value);
            if (!list.after)
                return refuse("A cursor (after) is POINTS.REGISTERED_MS.ID");
        } else if (field.key == "cs") {
            const auto known = ParseQueryCharset(field.value);
            if (!known)
                return refuse("The character set (cs) must be utf-8 or cp932");
            charset = *known;
        }
    }
    // Called only after the loop, when charset has its final value.
    const auto read = [&](const std::string &value) {
        return NameFromQuery(value, charset);
    };
    if (name) {
        const auto text = read(*name);
        if (!text)
            return refuse("A name to search must be UTF-8 as cs says");
        // The limit is checked after conversion because it counts CP932 bytes, as stored. A
        // hiragana letter takes two there but three in UTF-8, so measuring the request's text
        // would refuse names that fit.
        if (text->cp932.size() > kMaxNameBytes)
            return refuse("A name to search is at most " + std::to_string(kMaxNameBytes)
                          + " bytes");
        // An empty name ends up the same as none, so sending the search box blank is no error, and
        // the checks below treat it as no search.
        list.name = text->cp932;
        list.storable = text->storable;
    }
    if (player) {
        const auto text = read(*player);
        if (!text)
            return refuse("A player's name must be UTF-8 as cs says");
        if (text->cp932.size() > kMaxNameBytes)
            return refuse("A player's name is at most " + std::to_string(kMaxNameBytes) + " bytes");
        // Unlike name, player is an optional: an empty value is still a request for the page of
        // the player without a name.
        list.player = text->cp932;
        list.storable = text->storable;
    }
    // From here on the combinations are checked, once all fields are known, so their order in the
    // address does not matter.
    if (list.period != Period::All && !list.name.empty())
        return refuse("Search a name in the whole ranking, not in a period");
    if (list.player && (list.period != Period::All || !list.name.empty()))
        return refuse("A player's page takes neither a period nor a name to search");
    if (list.after && !list.best)
        return refuse("A cursor (after) pages the view by player only");
    // Page 1 is let through because it cannot be told from a page that was never given.
    if (list.best
        && (list.period != Period::All || !list.name.empty() || list.player || list.page != 1))
        return refuse("The view by player takes no period, name, player or page number");
    return {std::move(list), {}};
}

std::string RenderNameSearch(const NameMatches &matches, const ListQuery &query,
                             const std::string &figures)
{
    // The ranks come with the matches instead of from RanksOf, since the rows found need not
    // follow one another in the ranking.
    View view;
    view.figures = figures;
    view.none = kNoneFound;
    view.count = matches.total;
    view.caption = "お名前に「" + Text(query.name) + "」を含む";
    // Without the name in each page link, page 2 would show the whole ranking instead of the
    // second page of matches.
    view.query = "&amp;name=" + NameQueryValue(query.name);
    view.current = std::nullopt;
    view.searched = query.name;
    return Render(matches.entries, matches.ranks, query.page, view);
}

std::string RenderPeriodView(const RankingSlice &slice, const ListQuery &query,
                             const std::string &figures)
{
    View view;
    view.figures = figures;
    view.none = kNoneFound;
    // The period must be one of those in kPeriods. The result is read without a check for the end
    // of the table, so a query with Period::All belongs to RenderRankingPage.
    const auto period = std::find_if(std::begin(kPeriods), std::end(kPeriods),
                                     [&](const PeriodName &p) { return p.period == query.period; });
    view.count = slice.visible;
    view.caption = period->caption;
    view.query = std::string("&amp;period=") + period->key;
    view.current = query.period;
    return Render(slice.entries, RanksOf(slice), query.page, view);
}

// Shows one page of the view by player. The count is not printed here; it only decides which
// message an empty page gets.
std::string RenderBestView(const KeyedEntries &read, const ListQuery &query)
{
    View view;
    view.best = true;
    view.current = std::nullopt;
    view.count = read.visible;
    view.none = kNoneFound;
    view.continued = query.after.has_value();
    view.caption = "プレイヤーごとのベスト（ひとり 1 件）";
    // A full page is taken as a sign that more may follow, with the cursor pointing at its last
    // entry. When the list ends exactly there, the next page comes out empty and Render offers the
    // link back to the start.
    if (static_cast<int64_t>(read.entries.size()) == kPageSize)
        view.next = CursorOf(read.entries.back());
    return Render(read.entries, read.ranks, 1, view);
}

std::string RenderErrorPage(unsigned status, std::string_view reason)
{
    // Any status other than 404 is worded as a mistake in the address, so this page does not suit
    // a server failure.
    const bool missing = status == 404;
    std::string html = Opening(std::string(missing ? "見つかりません" : "表示できません")
                               + " - Hakodrop ランキング");
    html += missing ? "ページが見つかりません" : "このアドレスでは表示できません";
    html += Navigation(std::nullopt);
    html += "<main>\n<div class=\"board message\"><h2>";
    html += std::to_string(status);
    html += missing ? " このページはありません" : " アドレスの指定に誤りがあります";
    html += "</h2><p>";
    html += missing ? "アドレスが古いか、まちがっているようです。"
                    : "期間・ページ・お名前の組み合わせを確かめてください。";
    html += "</p><p lang=\"en\">";
    // The reason is escaped because it is handed in as plain text. The paragraph is marked as
    // English, the language of the rejections made by ParseListQuery, so that a screen reader does
    // not read it as Japanese.
    html += EscapeHtml(reason);
    html += "</p><p><a href=\"list_ranking.php\">ランキングのはじめへ</a></p></div>\n";
    html += kClosing;
    return html;
}

std::string RenderPlayerPage(const std::optional<PlayerHistory> &player, const std::string &name,
                             int page)
{
    // Already escaped, and used as it is in both title and header. The links further down are made
    // from name itself, not from this.
    const std::string shown = name.empty() ? "（名無し）" : Text(name);
    std::string html = Opening(shown + " さんの記録 - Hakodrop ランキング");
    html += shown + " さんの記録";
    html += Navigation(std::nullopt);
    html += "<main>\n<a class=\"back\" href=\"list_ranking.php\">← ランキングへ</a>\n";
    // No history means no entry under this name; the page still says whose it was meant to be and
    // keeps the search form.
    if (!player) {
        html += "<div class=\"board\"><p class=\"empty\">この名前の登録はありません。</p></div>\n";
        return html + kClosing;
    }
    // Puts its three texts into the page unescaped, which suits the numbers, dates and fixed words
    // given below. Stored text would have to go through Text first.
    const auto card = [](const std::string &label, const std::string &value,
                         const std::string &sub) {
        return "<div class=\"card\"><div class=\"label\">" + label + "</div><div class=\"value\">"
            + value + "</div><div class=\"sub\">" + sub + "</div></div>";
    };
    const Registration &best = player->best.registration;
    const Registration &latest = player->latest.registration;
    html += "<section class=\"cards\" aria-label=\"まとめ\">";
    html += card("ベスト", Grouped(best.points) + " pt",
                 Grouped(player->bestRank) + " 位・" + LocalDateTime(player->best.registeredAtMs));
    html += card("最新", Grouped(latest.points) + " pt",
                 "正解率 " + std::to_string(latest.percent) + " %・"
                     + LocalDateTime(player->latest.registeredAtMs));
    html += card("登録", Grouped(player->count) + " 回", "この名前での登録");
    // The cards and the figure cover the whole history whichever page of the table is asked for.
    html += "</section>\n<div class=\"player-figure\">" + PlayerFigure(*player) + "</div>\n";
    const auto &all = player->registrations;
    // The same rounding as PageCount with this table's own page size, again at least 1.
    const int64_t pages = std::max<int64_t>(
        1, (static_cast<int64_t>(all.size()) + kPlayerPageSize - 1) / kPlayerPageSize);
    const std::string query = "&amp;player=" + NameQueryValue(name);
    const std::string pager = Pager(page, pages, query, "上");
    html += pager;
    html += "<div class=\"board\" role=\"region\" aria-label=\"登録の一覧\" tabindex=\"0\">\n";
    // Has to come before the iterators below: page being at most pages is what keeps skip within
    // the list. The bottom pager is left out, as there is no table for it to follow.
    if (page > pages) {
        html += "<p class=\"empty\">このページには登録がありません。"
            + PageLink(1, "最初のページへ", query) + "</p>\n</div>\n";
        return html + kClosing;
    }
    html += "<table class=\"history\">\n<thead><tr><th>登録日時</th>"
            "<th class=\"num\">ポイント</th><th class=\"num\">正解率</th><th>年齢</th><th>性別</th>"
            "<th>コメント</th></tr></thead>\n<tbody>\n";
    // Newest first, as people look for their last game.
    const auto skip = static_cast<std::ptrdiff_t>(page - 1) * kPlayerPageSize;
    // Registrations are stored oldest first, so walking backwards puts the newest on page 1. If a
    // page held 20, page 3 of 45 registrations would skip 40 and stop at min(60, 45), showing the
    // five oldest.
    const auto first = all.rbegin() + skip;
    const auto last = all.rbegin()
        + std::min<std::ptrdiff_t>(skip + kPlayerPageSize, static_cast<std::ptrdiff_t>(all.size()));
    for (auto it = first; it != last; ++it) {
        const Registration &r = it->registration;
        html += "<tr><td class=\"date\">" + LocalDateTime(it->registeredAtMs);
        html += "</td><td class=\"num points\">" + Grouped(r.points);
        // Compared by id rather than by points, so that when a score was reached more than once
        // only the entry counted as the best gets the badge.
        html += it->id == player->best.id ? " <span class=\"medal r1\">ベスト</span>" : "";
        html += "</td><td class=\"num\">" + std::to_string(r.percent) + "%";
        html += "</td><td class=\"small\">";
        html += r.age.empty() ? "<span class=\"none\">—</span>" : Text(r.age);
        html += "</td><td class=\"small\">" + Sex(r.sex);
        html += "</td><td class=\"comment\">" + Comment(r.comment) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n</div>\n";
    html += Pager(page, pages, query, "下");
    html += kClosing;
    return html;
}
