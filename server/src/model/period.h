#pragma once

#include <cstdint>
#include <ctime>

// The views of the ranking: all of it, or the entries registered today, this week (Monday
// first) or this month in the server's local time zone.
enum class Period { All, Today, Week, Month };

struct TimeRange
{
    int64_t fromMs = 0; // Unix time, inclusive
    int64_t toMs = 0; // exclusive
};
// The day, the week (Monday first) or the month that holds now, in the local time zone.
TimeRange PeriodRange(Period period, std::time_t now);
// The start of the period that holds now (PeriodRange's fromMs); 0 for all time.
int64_t PeriodStartMs(Period period, std::time_t now);
