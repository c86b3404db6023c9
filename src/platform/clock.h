#pragma once

#include <QDateTime>

// Seam for the wall clock. The system's clock unless another is installed; tests install their
// own so that a 30-second game runs in milliseconds.
class Clock
{
public:
    virtual ~Clock() = default;
    // Local date and time, millisecond resolution.
    virtual QDateTime now() const = 0;
};

// Installs clock (not owned) and returns the one it replaces; nullptr puts the system's clock
// back.
Clock *SetClock(Clock *clock);

// The installed clock's local date and time.
QDateTime Now();
