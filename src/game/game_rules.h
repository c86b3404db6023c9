#pragma once

#include "net/game_limits.h"

#include <QString>
#include <cstdint>

// Every box starts and restarts just above the panel, out of sight.
constexpr int kStartTop = -70;
// A box restarts once its Top is below this line, 100 pixels under the panel's bottom edge.
constexpr int kLowestTop = 670;
constexpr int kMinFallIntervalMs = 50;

// "mm:ss" of the remaining milliseconds, cut (never rounded); "00:00" when negative.
QString ClockText(qint64 remainingMs);
// "correct clicks N / miss clicks M / remain time mm:ss"
QString StatusText(uint32_t correctClicks, uint32_t missClicks, const QString &clockText);
// Hit percentage with the quotient taken first in x87 extended precision, then * 100, truncated.
uint32_t HitPercentage(uint32_t correctClicks, uint32_t missClicks);

// The Top of a box after one fall step of step * speed pixels. The product is formed in 64 bits,
// where even the draws of the largest or of negative tuning values (numbers of either sign and
// any size) cannot overflow. The result is kept between kStartTop and kLowestTop + 1: any Top
// beyond kLowestTop restarts at kStartTop in the same step anyway, and a box that a negative
// draw would lift above its start waits there, out of sight. With tuning values of zero or
// above no box ever rises, so only negative ones meet the lower bound.
int NextTop(int top, int32_t step, int32_t speed);

// The fall timer's next interval from a draw bounded by IntervalRange. A negative bound gives
// draws of either sign: the interval never goes below the 50 ms that the smallest draw gives, and
// never above the largest interval a QTimer takes.
int FallIntervalMs(int32_t draw);
