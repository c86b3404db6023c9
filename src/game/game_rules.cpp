#include "game/game_rules.h"

#include <algorithm>
#include <limits>

// The hit percentage is defined by x87 extended-precision arithmetic: with a 53-bit double,
// 57 hits of 100 give 56 instead of 57. A platform without a 64-bit long double mantissa must
// not build rather than score differently.
static_assert(std::numeric_limits<long double>::digits == 64,
              "the hit percentage needs long double with a 64-bit mantissa (x87 extended)");

namespace {

QString TwoDigits(qint64 value)
{
    return QStringLiteral("%1").arg(value, 2, 10, QLatin1Char('0'));
}

} // namespace

QString ClockText(qint64 remainingMs)
{
    if (remainingMs < 0)
        return QStringLiteral("00:00");
    // Cut, never rounded: 999 ms left already reads 00:00.
    return TwoDigits(remainingMs / 60000) + QLatin1Char(':')
        + TwoDigits(remainingMs % 60000 / 1000);
}

QString StatusText(uint32_t correctClicks, uint32_t missClicks, const QString &clockText)
{
    return QStringLiteral("correct clicks %1 / miss clicks %2 / remain time %3")
        .arg(correctClicks)
        .arg(missClicks)
        .arg(clockText);
}

uint32_t HitPercentage(uint32_t correctClicks, uint32_t missClicks)
{
    // 64 bits: the sum of two 32-bit counts cannot wrap, so the result stays within 0..100.
    const uint64_t total = uint64_t {correctClicks} + missClicks;
    if (total == 0)
        return 0;
    if (missClicks == 0)
        return 100;
    // The quotient first, then the scaling, each rounded to the nearest extended value; forming
    // 100 * hits first would give a different (exact) answer for 53/100 and 59/100.
    const long double quotient = static_cast<long double>(correctClicks) / total;
    const long double percent = quotient * 100.0L;
    return static_cast<uint32_t>(percent);
}

int NextTop(int top, int32_t step, int32_t speed)
{
    const int64_t moved = int64_t {top} + int64_t {step} * int64_t {speed};
    return static_cast<int>(std::clamp<int64_t>(moved, kStartTop, kLowestTop + 1));
}

int FallIntervalMs(int32_t draw)
{
    const int64_t interval = int64_t {draw} + kMinFallIntervalMs;
    return static_cast<int>(
        std::clamp<int64_t>(interval, kMinFallIntervalMs, std::numeric_limits<int>::max()));
}
