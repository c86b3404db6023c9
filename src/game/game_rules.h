#pragma once

#include <QString>
#include <cstdint>

constexpr qint64 kGameLengthMs = 30000;

// "mm:ss" of the remaining milliseconds, cut (never rounded); "00:00" when negative.
QString ClockText(qint64 remainingMs);
// "correct clicks N / miss clicks M / remain time mm:ss"
QString StatusText(uint32_t correctClicks, uint32_t missClicks, const QString &clockText);
// Hit percentage with the quotient taken first in x87 extended precision, then * 100, truncated.
uint32_t HitPercentage(uint32_t correctClicks, uint32_t missClicks);
