#pragma once

#include <cstdint>

class QDateTime;

// Linear congruential generator: state * 134775813 + 1 mod 2^32; a draw is the upper 32 bits of
// (uint32)N * state.
class RandomGenerator
{
public:
    uint32_t RandomState = 0;
    int32_t RandomBelow(int32_t n);
};

// UTC time of day of time in milliseconds since midnight: the program's seed.
uint32_t MillisecondsSinceUtcMidnight(const QDateTime &time);

// The program's one generator.
void SeedRandom(uint32_t seed);
int32_t RandomBelow(int32_t n);
