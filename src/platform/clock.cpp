/*
 * Routes Now() through one replaceable pointer without locking, so an installed clock must outlive
 * its use.
 */
#include "platform/clock.h"

namespace {

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

SystemClock g_systemClock;
// Not owned; never null.
Clock *g_clock = &g_systemClock;

} // namespace

Clock *SetClock(Clock *clock)
{
    // Handed back so that the caller can reinstall it afterwards.
    Clock *previous = g_clock;
    g_clock = clock ? clock : &g_systemClock;
    return previous;
}

QDateTime Now()
{
    return g_clock->now();
}
