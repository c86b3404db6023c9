#pragma once

#include "storage.h"

#include <string>
#include <string_view>

inline constexpr int kPageSize = 50;

// "&", "<", ">", '"' and "'" as character references; applied exactly once to every stored text.
std::string EscapeHtml(std::string_view utf8);

// The ranking page for people (UTF-8): slice holds the entries of page number page (1-based).
std::string RenderRankingPage(const RankingSlice &slice, int page);
