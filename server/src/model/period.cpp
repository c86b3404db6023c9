#include "model/period.h"

TimeRange PeriodRange(Period period, std::time_t now)
{
    std::tm start {};
    localtime_r(&now, &start);
    start.tm_hour = start.tm_min = start.tm_sec = 0;
    start.tm_isdst = -1; // whatever holds at that midnight
    if (period == Period::Week)
        start.tm_mday -= (start.tm_wday + 6) % 7; // back to Monday
    else if (period == Period::Month)
        start.tm_mday = 1;
    std::tm end = start;
    if (period == Period::Month)
        end.tm_mon += 1;
    else
        end.tm_mday += period == Period::Week ? 7 : 1;
    // mktime carries a day or month past its end over into the next.
    return {static_cast<int64_t>(std::mktime(&start)) * 1000,
            static_cast<int64_t>(std::mktime(&end)) * 1000};
}

int64_t PeriodStartMs(Period period, std::time_t now)
{
    return period == Period::All ? 0 : PeriodRange(period, now).fromMs;
}
