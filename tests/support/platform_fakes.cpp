/*
 * Swaps in a fake clock and URL opener, handing back what the setters returned, so nested fakes
 * must unwind in reverse order.
 */
#include "support/platform_fakes.h"

FakeClock::FakeClock(QDateTime start)
    : m_now(std::move(start))
    , m_previous(SetClock(this))
{
}

FakeClock::~FakeClock()
{
    SetClock(m_previous);
}

RecordingUrlOpener::RecordingUrlOpener()
    : m_previous(SetUrlOpener([this](const QUrl &url) { opened.append(url); }))
{
}

RecordingUrlOpener::~RecordingUrlOpener()
{
    SetUrlOpener(m_previous);
}
