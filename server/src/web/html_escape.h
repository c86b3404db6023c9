#pragma once

#include <string>
#include <string_view>

// "&", "<", ">", '"' and "'" as character references; applied exactly once to every stored text.
std::string EscapeHtml(std::string_view utf8);
