#include "game/random.h"

#include <QDateTime>

namespace {
RandomGenerator g_programRandom;
} // namespace

int32_t RandomGenerator::RandomBelow(int32_t n)
{
    RandomState = RandomState * 134775813u + 1u; // wraps modulo 2^32
    // The bound is taken as unsigned, so a negative one acts as 2^32 + n; the draw is read back
    // as signed and may then be negative.
    const uint64_t product = uint64_t {static_cast<uint32_t>(n)} * RandomState;
    return static_cast<int32_t>(static_cast<uint32_t>(product >> 32));
}

uint32_t MillisecondsSinceUtcMidnight(const QDateTime &time)
{
    return static_cast<uint32_t>(time.toUTC().time().msecsSinceStartOfDay());
}

void SeedRandom(uint32_t seed)
{
    g_programRandom.RandomState = seed;
}

int32_t RandomBelow(int32_t n)
{
    return g_programRandom.RandomBelow(n);
}
