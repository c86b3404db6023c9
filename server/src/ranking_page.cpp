/*
 * Builds the ranking page as one UTF-8 HTML string from a slice of entries and a page number.
 * RenderRankingPage writes the head, the style, the page links, the table and the links again, and
 * the small functions before it turn single values into markup. Stored texts arrive as CP932 and
 * pass through Text, which converts and then escapes them; what else goes into the page is a
 * constant or a number formatted here. No state is kept between calls, so pages can be rendered on
 * several threads at once.
 */
#include "ranking_page.h"

#include "net/cp932_text.h"
#include "ranking_order.h"

#include <ctime>

namespace {

// Goes into the page as it stands, inside the style element. The class names are tied to the
// markup written below: r1 to r3 are built from the rank, and the col classes match the colgroup.
// The comment column has no width of its own, so in the fixed layout it takes what the others
// leave.
constexpr const char *kStyle = R"css(
:root { color-scheme: light; --ink: #1f2933; --muted: #6b7785; --line: #e3e8ee;
        --accent: #2a6fdb; --paper: #ffffff; --back: #f3f5f8; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--back); color: var(--ink);
       font-family: "IPAPGothic", "IPAGothic", "Noto Sans CJK JP", "Hiragino Sans", "Meiryo",
                    sans-serif;
       font-size: 15px; line-height: 1.5; }
header { background: linear-gradient(135deg, #1d4ea8, #2a6fdb); color: #fff;
         padding: 22px 32px 18px; }
header h1 { margin: 0; font-size: 26px; letter-spacing: 0.04em; }
header p { margin: 4px 0 0; opacity: 0.85; font-size: 14px; }
main { max-width: 1180px; margin: 0 auto; padding: 20px 24px 40px; }
.board { background: var(--paper); border-radius: 10px; overflow-x: auto;
         box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); }
table { width: 100%; min-width: 860px; border-collapse: collapse; table-layout: fixed; }
col.rank { width: 64px; } col.name { width: 19%; } col.points { width: 92px; }
col.percent { width: 76px; } col.age { width: 60px; } col.sex { width: 74px; }
col.date { width: 146px; }
th, td { padding: 9px 12px; text-align: left; vertical-align: top;
         border-bottom: 1px solid var(--line); }
th { background: #f8fafc; color: var(--muted); font-size: 13px; font-weight: bold;
     white-space: nowrap; }
tbody tr:last-child td { border-bottom: none; }
tbody tr:hover { background: #f7faff; }
td.rank { width: 3.5em; text-align: center; font-weight: bold; white-space: nowrap; }
td.num, th.num { text-align: right; white-space: nowrap; font-variant-numeric: tabular-nums; }
td.points { font-weight: bold; color: var(--accent); }
td.name { font-weight: bold; overflow-wrap: anywhere; }
td.comment { color: #3c4752; overflow-wrap: anywhere; }
td.date { color: var(--muted); white-space: nowrap; font-size: 13px; padding-top: 11px; }
td.small { overflow-wrap: anywhere; }
.none { color: #a3adb8; }
.medal { display: inline-block; min-width: 1.9em; padding: 1px 6px; border-radius: 999px;
         color: #fff; }
.medal.r1 { background: #d4a017; } .medal.r2 { background: #8e9aa6; }
.medal.r3 { background: #b87333; }
.empty { padding: 40px; text-align: center; color: var(--muted); }
nav.pager { display: flex; flex-wrap: wrap; gap: 6px; justify-content: center; margin: 18px 0; }
nav.pager a, nav.pager span { min-width: 2.4em; padding: 5px 10px; border-radius: 6px;
         text-align: center; text-decoration: none; font-size: 14px; }
nav.pager a { background: var(--paper); color: var(--accent); border: 1px solid var(--line); }
nav.pager a:hover { border-color: var(--accent); }
nav.pager span.current { background: var(--accent); color: #fff; }
nav.pager span.gap { color: var(--muted); }
)css";

// Escaping after the conversion can go byte by byte, because in UTF-8 each byte of a multi-byte
// character is 0x80 or above and so never equals one of the escaped characters.
std::string Text(std::string_view cp932)
{
    return EscapeHtml(Cp932ToUtf8Lenient(cp932));
}

// Returns finished markup, so the result must not be escaped again. Values other than 0 to 2, such
// as the -1 a Registration starts with, give the dash.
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

// The time in the server's own zone, to the minute. localtime_r fills a struct of this call, where
// localtime would share one between the threads that render pages.
std::string Date(int64_t ms)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm local {};
    localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M", &local);
    return buffer;
}

// label goes in unescaped, so callers pass constants and numbers. The link is relative and
// resolves against the directory of the page itself.
std::string PageLink(int page, const std::string &label)
{
    return "<a href=\"list_ranking.php?page=" + std::to_string(page) + "\">" + label + "</a>";
}

// Links the first and last page and two pages on either side of the current one, with one … for
// each run left out. Page 6 of 12 gives 1 … 4 5 6 7 8 … 12. A run of a single page is replaced
// too: page 5 of 10 starts 1 … 3.
std::string Pager(int page, int pages)
{
    if (pages <= 1)
        return {};
    std::string html = "<nav class=\"pager\" aria-label=\"ページ\">";
    if (page > 1)
        html += PageLink(page - 1, "« 前へ");
    bool gap = false;
    for (int p = 1; p <= pages; ++p) {
        const bool shown = p == 1 || p == pages || (p >= page - 2 && p <= page + 2);
        if (!shown) {
            // gap stays set through a run of hidden pages, so only the first of them writes the
            // mark.
            if (!gap)
                html += "<span class=\"gap\">…</span>";
            gap = true;
            continue;
        }
        gap = false;
        html += p == page ? "<span class=\"current\">" + std::to_string(p) + "</span>"
                          : PageLink(p, std::to_string(p));
    }
    if (page < pages)
        html += PageLink(page + 1, "次へ »");
    return html + "</nav>";
}

} // namespace

// One pass whose output is not read again, so the ampersand that starts a reference is not itself
// escaped; a second call would escape it and show the reference as text. Both quotes are covered,
// so the result also fits inside an attribute value.
std::string EscapeHtml(std::string_view utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (const char c : utf8) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// page must be the number that slice was cut for; it is only shown and used for links, not checked
// against the number of pages.
std::string RenderRankingPage(const RankingSlice &slice, int page)
{
    // Rounds up, and an empty ranking still counts as one page: 0 entries give 49 / 50 = 0, raised
    // to 1; 50 give 99 / 50 = 1; 51 give 100 / 50 = 2.
    const int64_t pages = std::max<int64_t>(1, (slice.visible + kPageSize - 1) / kPageSize);
    std::string html;
    // Only a first estimate to save reallocations; the string grows when longer texts need it.
    html.reserve(4096 + slice.entries.size() * 600);
    html += "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<title>Hakodrop ランキング</title>\n<style>";
    html += kStyle;
    html += "</style>\n</head>\n<body>\n<header><h1>Hakodrop ランキング</h1><p>登録 ";
    html += std::to_string(slice.visible);
    html += " 件";
    if (pages > 1)
        html += " ・ " + std::to_string(page) + " / " + std::to_string(pages) + " ページ";
    html += "</p></header>\n<main>\n";
    const std::string pager = Pager(page, static_cast<int>(pages));
    html += pager;
    html += "<div class=\"board\">\n";

    // An empty slice has two causes: nothing is registered at all, or the page lies past the end,
    // such as page 3 of 51 entries, which starts at offset 100. Only the second offers a link
    // back.
    if (slice.entries.empty()) {
        html += slice.visible == 0 ? "<p class=\"empty\">まだ登録がありません。</p>\n"
                                   : "<p class=\"empty\">このページには登録がありません。"
                + PageLink(1, "最初のページへ") + "</p>\n";
    } else {
        html += "<table>\n<colgroup><col class=\"rank\"><col class=\"name\"><col class=\"points\">"
                "<col class=\"percent\"><col class=\"age\"><col class=\"sex\"><col>"
                "<col class=\"date\"></colgroup>\n<thead><tr><th>順位</th><th>お名前</th><th "
                "class=\"num\">ポイント</th>"
                "<th class=\"num\">正解率</th><th>年齢</th><th>性別</th><th>コメント</th>"
                "<th>登録日時</th></tr></thead>\n<tbody>\n";
        const auto ranks = RanksOf(slice);
        for (std::size_t i = 0; i < slice.entries.size(); ++i) {
            const StoredEntry &e = slice.entries[i];
            const Registration &r = e.registration;
            const std::string rank = std::to_string(ranks[i]);
            html += "<tr><td class=\"rank\">";
            // The medal goes by rank, not by row, so entries that share a rank from 1 to 3 all get
            // its colour.
            html +=
                ranks[i] <= 3 ? "<span class=\"medal r" + rank + "\">" + rank + "</span>" : rank;
            html += "</td><td class=\"name\">";
            // The placeholder is markup and stays out of Text, which would escape its tags.
            html += r.name.empty() ? "<span class=\"none\">（名無し）</span>" : Text(r.name);
            html += "</td><td class=\"num points\">" + std::to_string(r.points);
            html += "</td><td class=\"num\">" + std::to_string(r.percent) + "%";
            html += "</td><td class=\"small\">";
            html += r.age.empty() ? "<span class=\"none\">—</span>" : Text(r.age);
            html += "</td><td class=\"small\">" + Sex(r.sex);
            html += "</td><td class=\"comment\">" + Text(r.comment);
            html += "</td><td class=\"date\">" + Date(e.registeredAtMs) + "</td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }
    html += "</div>\n";
    html += pager;
    html += "\n</main>\n</body>\n</html>\n";
    return html;
}
