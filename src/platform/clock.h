#pragma once

#include <QDateTime>

// Seam for the wall clock: the program uses SystemClock, tests drive time themselves so that a
// 30-second game runs in milliseconds.
class Clock
{
public:
    virtual ~Clock() = default;
    // Local date and time, millisecond resolution.
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};
