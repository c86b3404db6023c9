#pragma once

#include "platform/clock.h"
#include "platform/url_opener.h"
#include "sound/cues.h"
#include "widgets/dialogs.h"

#include <QDateTime>
#include <QStringList>
#include <QUrl>
#include <deque>
#include <functional>

// Test doubles for the four seams. Each installs itself on construction and puts back the
// previous one on destruction.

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

class RecordingCuePlayer final : public CuePlayer
{
public:
    RecordingCuePlayer();
    ~RecordingCuePlayer() override;
    void play(const QString &path) override; // records "play <file name>"
    void stop() override; // records "stop"
    QStringList events;
    // Runs as each cue starts, before it is recorded: a hit or a miss starts its sound while its
    // feedback is on show, the result screen while both screens are hidden (optional).
    std::function<void()> whilePlaying;

private:
    CuePlayer *m_previous;
};

class ScriptedDialogs final : public Dialogs
{
public:
    ScriptedDialogs();
    ~ScriptedDialogs() override;
    ConfirmAnswer confirm(QWidget *parent, const QString &text) override;
    void information(QWidget *parent, const QString &text) override;
    void error(const QString &caption, const QString &text) override;

    std::deque<ConfirmAnswer> answers; // next confirm answers; Yes when empty
    QStringList confirmations, informations, errors, errorCaptions;
    // Runs inside each box, as a real modal box lets timers tick (optional).
    std::function<void()> whileOpen;

private:
    Dialogs *m_previous;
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
