#pragma once

#include <string>
#include <string_view>

// "&", "<", ">", '"' and "'" as character references; applied exactly once to every stored text.
// Control characters, which a page cannot show and a validator refuses, become visible: C0 ones
// and DEL their control pictures (U+2400 to U+2421: NUL is "␀", ESC "␛"), C1 ones (U+0080 to
// U+009F) U+FFFD.
std::string EscapeHtml(std::string_view utf8);
