#pragma once

#include <cstdint>

// The pace of a game, which the game plays by and the ranking server bounds the points by: a
// change here changes both.

// From the start of play to the end of the clock.
inline constexpr int64_t kGameLengthMs = 30000;
// The clock shows the whole seconds left, cut, and the game ends at the first clock update that
// shows 00:00: an update up to this long after the start of play lets the game go on, any later
// one ends it.
inline constexpr int64_t kLastPlayingMs = kGameLengthMs - 1000;
// How long a hit or a miss holds the game with its feedback on show; no input is handled meanwhile.
inline constexpr unsigned kFeedbackMs = 150;
