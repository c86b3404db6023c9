#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The three command-line values that tune the falling boxes.
struct Tuning
{
    int32_t StepRange = 12;
    int32_t SpeedRange = 6;
    int32_t IntervalRange = 60;
};

// The integer value of one argument: leading spaces, then decimal with an optional sign, or
// hexadecimal behind "$", "x", "X", "0x", "0X" (at most eight significant digits, read as a
// signed 32-bit pattern). Anything else gives nullopt.
std::optional<int32_t> ParseTuningInteger(std::string_view argument);

// arguments excludes the program's own name; further than three are ignored, an invalid or
// absent one keeps its default.
Tuning TuningFromArguments(const std::vector<std::string> &arguments);
