#pragma once

#include "platform/clock.h"
#include "platform/url_opener.h"

#include <QDateTime>
#include <QList>
#include <QUrl>

// Test doubles for the platform layer's seams, the clock and the opener of web addresses. Each
// installs itself on construction and puts back the previous one on destruction.

class FakeClock final : public Clock
{
public:
    explicit FakeClock(QDateTime start = QDateTime(QDate(2026, 12, 15), QTime(21, 5, 7)));
    ~FakeClock() override;
    QDateTime now() const override { return m_now; }
    void set(const QDateTime &t) { m_now = t; }
    void advance(qint64 ms) { m_now = m_now.addMSecs(ms); }

private:
    QDateTime m_now;
    Clock *m_previous;
};

class RecordingUrlOpener
{
public:
    RecordingUrlOpener();
    ~RecordingUrlOpener();
    QList<QUrl> opened;

private:
    UrlOpener m_previous;
};
