#pragma once

#include <cstdint>

// Points of a game: the first rule that holds scales the hits (< 20 % x0.9; >= 80 % with more
// than 20 clicks x1.2; > 75 % x1.1; else x1), the fraction is dropped, then x10.
uint32_t ScorePoints(uint32_t correct, uint32_t miss, uint32_t percent);
