#pragma once

#include <cstdint>

class Clock;

// Linear congruential generator: state * 134775813 + 1 mod 2^32; a draw is the upper 32 bits of
// (uint32)N * state.
class RandomGenerator
{
public:
    uint32_t RandomState = 0;
    int32_t RandomBelow(int32_t n);
};

// UTC time of day of clock.now() in milliseconds since midnight.
uint32_t MillisecondsSinceUtcMidnight(const Clock &clock);

// The program's one generator.
void SeedRandom(const Clock &clock);
int32_t RandomBelow(int32_t n);
RandomGenerator &ProgramRandom();
