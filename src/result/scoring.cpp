#include "result/scoring.h"

uint32_t ScorePoints(uint32_t correct, uint32_t miss, uint32_t percent)
{
    // Integer quotients give exactly what scaling by 0.9, 1.2 or 1.1 and dropping the fraction
    // means, without the rounding of a binary 1.1. 64 bits keep 12 * correct from wrapping.
    const uint64_t hits = correct;
    const uint64_t clicks = hits + miss;
    uint64_t base;
    if (percent < 20)
        base = 9 * hits / 10;
    else if (percent >= 80 && clicks > 20)
        base = 12 * hits / 10;
    else if (percent > 75)
        base = 11 * hits / 10;
    else
        base = hits;
    return static_cast<uint32_t>(base * 10);
}
