#include "web/ranking_page.h"

#include "web/html_escape.h"

#include "model/ranking_order.h"
#include "net/cp932_text.h"
#include "net/ranking_protocol.h"
#include "web/ranking_charts.h"

#include <algorithm>
#include <ctime>
#include <iterator>

namespace {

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
td.name a { color: inherit; text-decoration: none; }
td.name a:hover, td.name a:focus { color: var(--accent); text-decoration: underline; }
.figures { display: grid; grid-template-columns: repeat(auto-fit, minmax(300px, 1fr)); gap: 16px;
           margin-bottom: 18px; }
figure.chart { margin: 0; background: var(--paper); border-radius: 10px; padding: 14px 16px 12px;
               box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); min-width: 0; }
figure.chart h2 { margin: 0 0 6px; font-size: 16px; }
svg.chart-svg { display: block; width: 100%; height: auto; max-width: 760px; margin: 0 auto; }
figure.chart figcaption { margin-top: 6px; color: var(--muted); font-size: 13px; }
figure.chart details { margin-top: 6px; font-size: 13px; }
figure.chart summary { color: var(--accent); cursor: pointer; }
table.figures-table, table.history { min-width: 0; table-layout: auto; }
table.figures-table th, table.figures-table td { padding: 4px 8px; }
a.back { display: inline-block; margin-bottom: 14px; color: var(--accent); text-decoration: none; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(150px, 1fr)); gap: 12px;
         margin-bottom: 16px; }
.card { background: var(--paper); border-radius: 10px; padding: 12px 16px;
        box-shadow: 0 1px 3px rgba(15, 30, 60, 0.12); }
.card .label { color: var(--muted); font-size: 13px; }
.card .value { font-size: 24px; font-weight: bold; color: var(--accent); }
.card .sub { color: var(--muted); font-size: 13px; }
.player-figure { margin-bottom: 16px; }
@media (max-width: 600px) {
  header { padding: 16px 16px 14px; }
  main { padding: 12px 10px 30px; }
}
)css";

std::string Text(std::string_view cp932)
{
    return EscapeHtml(Cp932ToUtf8Lenient(cp932));
}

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

// A name that leads to its player's page.
std::string NameLink(const std::string &cp932)
{
    return "<a href=\"list_ranking.php?player=" + EncodeQueryValue(cp932) + "\">"
        + (cp932.empty() ? "<span class=\"none\">（名無し）</span>" : Text(cp932)) + "</a>";
}

// query: what every link carries along besides the page, HTML-escaped ("&amp;period=week").
std::string PageLink(int page, const std::string &label, const std::string &query)
{
    return "<a href=\"list_ranking.php?page=" + std::to_string(page) + query + "\">" + label
        + "</a>";
}

std::string Pager(int page, int pages, const std::string &query)
{
    if (pages <= 1)
        return {};
    std::string html = "<nav class=\"pager\" aria-label=\"ページ\">";
    if (page > 1)
        html += PageLink(page - 1, "« 前へ", query);
    bool gap = false;
    for (int p = 1; p <= pages; ++p) {
        const bool shown = p == 1 || p == pages || (p >= page - 2 && p <= page + 2);
        if (!shown) {
            if (!gap)
                html += "<span class=\"gap\">…</span>";
            gap = true;
            continue;
        }
        gap = false;
        html += p == page ? "<span class=\"current\">" + std::to_string(p) + "</span>"
                          : PageLink(p, std::to_string(p), query);
    }
    if (page < pages)
        html += PageLink(page + 1, "次へ »", query);
    return html + "</nav>";
}

} // namespace

namespace {

// What a view of the list shows besides its rows.
constexpr const char *kNoneFound = "<p class=\"empty\">当てはまる登録はありません。</p>\n";

struct View
{
    int64_t count = 0; // entries over all its pages
    std::string caption; // before "登録 N 件"
    std::string query; // carried along by every link, HTML-escaped
    std::string none = "<p class=\"empty\">まだ登録がありません。</p>\n"; // when count is 0
    std::string figures; // the pictures above the table, HTML
};

// The page's head, its header up to the caption's text.
std::string Opening(const std::string &title)
{
    std::string html = "<!DOCTYPE html>\n<html lang=\"ja\">\n<head>\n<meta charset=\"utf-8\">\n"
                       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                       "<title>";
    html += title;
    html += "</title>\n<style>";
    html += kStyle;
    html += "</style>\n</head>\n<body>\n<header><h1>Hakodrop ランキング</h1><p>";
    return html;
}

std::string Render(const std::vector<StoredEntry> &entries, const std::vector<int64_t> &ranks,
                   int page, const View &view)
{
    const int64_t pages = std::max<int64_t>(1, (view.count + kPageSize - 1) / kPageSize);
    std::string html;
    html.reserve(4096 + view.figures.size() + entries.size() * 600);
    html += Opening("Hakodrop ランキング");
    html += view.caption;
    html += "登録 ";
    html += std::to_string(view.count);
    html += " 件";
    if (pages > 1)
        html += " ・ " + std::to_string(page) + " / " + std::to_string(pages) + " ページ";
    html += "</p></header>\n<main>\n";
    if (!view.figures.empty())
        html += "<section class=\"figures\" aria-label=\"図\">\n" + view.figures + "</section>\n";
    const std::string pager = Pager(page, static_cast<int>(pages), view.query);
    html += pager;
    html += "<div class=\"board\">\n";

    if (entries.empty()) {
        html += view.count == 0 ? view.none
                                : "<p class=\"empty\">このページには登録がありません。"
                + PageLink(1, "最初のページへ", view.query) + "</p>\n";
    } else {
        html += "<table>\n<colgroup><col class=\"rank\"><col class=\"name\"><col class=\"points\">"
                "<col class=\"percent\"><col class=\"age\"><col class=\"sex\"><col>"
                "<col class=\"date\"></colgroup>\n<thead><tr><th>順位</th><th>お名前</th><th "
                "class=\"num\">ポイント</th>"
                "<th class=\"num\">正解率</th><th>年齢</th><th>性別</th><th>コメント</th>"
                "<th>登録日時</th></tr></thead>\n<tbody>\n";
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const StoredEntry &e = entries[i];
            const Registration &r = e.registration;
            const std::string rank = std::to_string(ranks[i]);
            html += "<tr><td class=\"rank\">";
            html +=
                ranks[i] <= 3 ? "<span class=\"medal r" + rank + "\">" + rank + "</span>" : rank;
            html += "</td><td class=\"name\">";
            html += NameLink(r.name);
            html += "</td><td class=\"num points\">" + std::to_string(r.points);
            html += "</td><td class=\"num\">" + std::to_string(r.percent) + "%";
            html += "</td><td class=\"small\">";
            html += r.age.empty() ? "<span class=\"none\">—</span>" : Text(r.age);
            html += "</td><td class=\"small\">" + Sex(r.sex);
            html += "</td><td class=\"comment\">" + Text(r.comment);
            html += "</td><td class=\"date\">" + LocalDateTime(e.registeredAtMs) + "</td></tr>\n";
        }
        html += "</tbody>\n</table>\n";
    }
    html += "</div>\n";
    html += pager;
    html += "\n</main>\n</body>\n</html>\n";
    return html;
}

struct PeriodName
{
    Period period;
    const char *key; // in the query
    const char *caption;
    const char *label; // of the period alone
};
constexpr PeriodName kPeriods[] = {{Period::Today, "today", "今日の", "今日"},
                                   {Period::Week, "week", "今週の", "今週"},
                                   {Period::Month, "month", "今月の", "今月"}};

} // namespace

std::string PeriodLabel(Period period)
{
    for (const PeriodName &p : kPeriods)
        if (p.period == period)
            return p.label;
    return "全期間";
}

std::string RenderRankingPage(const RankingSlice &slice, int page, const std::string &figures)
{
    View view;
    view.count = slice.visible;
    view.figures = figures;
    return Render(slice.entries, RanksOf(slice), page, view);
}

Parsed<ListQuery> ParseListQuery(std::string_view query)
{
    const auto page = ParsePageQuery(query);
    if (!page.value)
        return {std::nullopt, page.rejection};
    ListQuery list;
    list.page = *page.value;
    const auto fields = SplitQuery(query); // it parsed above
    const auto refuse = [](std::string reason) {
        return Parsed<ListQuery> {std::nullopt, Rejection {400, std::move(reason)}};
    };
    for (const QueryField &field : *fields.value) {
        if (field.key == "period") {
            const auto known =
                std::find_if(std::begin(kPeriods), std::end(kPeriods),
                             [&](const PeriodName &p) { return field.value == p.key; });
            if (known == std::end(kPeriods))
                return refuse("Period must be today, week or month");
            list.period = known->period;
        } else if (field.key == "name") {
            if (field.value.size() > kMaxNameBytes)
                return refuse("A name to search is at most " + std::to_string(kMaxNameBytes)
                              + " bytes");
            list.name = field.value;
        } else if (field.key == "player") {
            if (field.value.size() > kMaxNameBytes)
                return refuse("A player's name is at most " + std::to_string(kMaxNameBytes)
                              + " bytes");
            list.player = field.value;
        }
    }
    if (list.period != Period::All && !list.name.empty())
        return refuse("Search a name in the whole ranking, not in a period");
    if (list.player && (list.period != Period::All || !list.name.empty()))
        return refuse("A player's page takes neither a period nor a name to search");
    return {std::move(list), {}};
}

std::string RenderNameSearch(const NameMatches &matches, const ListQuery &query,
                             const std::string &figures)
{
    View view;
    view.figures = figures;
    view.none = kNoneFound;
    view.count = matches.total;
    view.caption = "お名前に「" + Text(query.name) + "」を含む";
    view.query = "&amp;name=" + EncodeQueryValue(query.name);
    return Render(matches.entries, matches.ranks, query.page, view);
}

std::string RenderPeriodView(const RankingSlice &slice, const ListQuery &query,
                             const std::string &figures)
{
    View view;
    view.figures = figures;
    view.none = kNoneFound;
    const auto period = std::find_if(std::begin(kPeriods), std::end(kPeriods),
                                     [&](const PeriodName &p) { return p.period == query.period; });
    view.count = slice.visible;
    view.caption = period->caption;
    view.query = std::string("&amp;period=") + period->key;
    return Render(slice.entries, RanksOf(slice), query.page, view);
}

std::string RenderPlayerPage(const std::optional<PlayerHistory> &player, const std::string &name)
{
    const std::string shown = name.empty() ? "（名無し）" : Text(name);
    std::string html = Opening(shown + " さんの記録 - Hakodrop ランキング");
    html += shown
        + " さんの記録</p></header>\n<main>\n"
          "<a class=\"back\" href=\"list_ranking.php\">← ランキングへ</a>\n";
    if (!player) {
        html += "<div class=\"board\"><p class=\"empty\">この名前の登録はありません。</p></div>\n";
        return html + "</main>\n</body>\n</html>\n";
    }
    const auto card = [](const std::string &label, const std::string &value,
                         const std::string &sub) {
        return "<div class=\"card\"><div class=\"label\">" + label + "</div><div class=\"value\">"
            + value + "</div><div class=\"sub\">" + sub + "</div></div>";
    };
    const Registration &best = player->best.registration;
    const Registration &latest = player->latest.registration;
    html += "<section class=\"cards\" aria-label=\"まとめ\">";
    html += card("ベスト", std::to_string(best.points) + " pt",
                 std::to_string(player->bestRank) + " 位・"
                     + LocalDateTime(player->best.registeredAtMs));
    html += card("最新", std::to_string(latest.points) + " pt",
                 "正解率 " + std::to_string(latest.percent) + " %・"
                     + LocalDateTime(player->latest.registeredAtMs));
    html += card("登録", std::to_string(player->count) + " 回", "この名前での登録");
    html += "</section>\n<div class=\"player-figure\">" + PlayerFigure(*player) + "</div>\n";
    html += "<div class=\"board\">\n<table class=\"history\">\n<thead><tr><th>登録日時</th>"
            "<th class=\"num\">ポイント</th><th class=\"num\">正解率</th><th>年齢</th><th>性別</th>"
            "<th>コメント</th></tr></thead>\n<tbody>\n";
    // Newest first, as people look for their last game.
    for (auto it = player->registrations.rbegin(); it != player->registrations.rend(); ++it) {
        const Registration &r = it->registration;
        html += "<tr><td class=\"date\">" + LocalDateTime(it->registeredAtMs);
        html += "</td><td class=\"num points\">" + std::to_string(r.points);
        html += it->id == player->best.id ? " <span class=\"medal r1\">ベスト</span>" : "";
        html += "</td><td class=\"num\">" + std::to_string(r.percent) + "%";
        html += "</td><td class=\"small\">";
        html += r.age.empty() ? "<span class=\"none\">—</span>" : Text(r.age);
        html += "</td><td class=\"small\">" + Sex(r.sex);
        html += "</td><td class=\"comment\">" + Text(r.comment) + "</td></tr>\n";
    }
    html += "</tbody>\n</table>\n</div>\n</main>\n</body>\n</html>\n";
    return html;
}
