#pragma once

#include <string_view>

// The game's icon (assets/icon/hakodrop.svg), built into the server for the page's favicon.
inline constexpr std::string_view kFaviconPath = "/hakodrop_ranking/favicon.svg";
inline constexpr const char *kFaviconType = "image/svg+xml";
std::string_view FaviconSvg();
