/*
 * Each constructor swaps its double into a seam and keeps what the setter returned for the
 * destructor to hand back, so nested doubles must be destroyed in reverse order of construction.
 * Apart from the clock, the doubles note the calls they get in public lists that tests read.
 */
#include "support/fakes.h"

#include <QFileInfo>

FakeClock::FakeClock(QDateTime start)
    : m_now(std::move(start))
    , m_previous(SetClock(this))
{
}

FakeClock::~FakeClock()
{
    SetClock(m_previous);
}

RecordingCuePlayer::RecordingCuePlayer()
    : m_previous(SetCuePlayer(this))
{
}

RecordingCuePlayer::~RecordingCuePlayer()
{
    SetCuePlayer(m_previous);
}

void RecordingCuePlayer::play(const QString &path)
{
    if (whilePlaying)
        whilePlaying();
    // The folder is dropped: "sounds/good.wav" is recorded as "play good.wav".
    events.append(QStringLiteral("play ") + QFileInfo(path).fileName());
}

void RecordingCuePlayer::stop()
{
    events.append(QStringLiteral("stop"));
}

ScriptedDialogs::ScriptedDialogs()
    : m_previous(SetDialogs(this))
{
}

ScriptedDialogs::~ScriptedDialogs()
{
    SetDialogs(m_previous);
}

ConfirmAnswer ScriptedDialogs::confirm(QWidget *, const QString &text)
{
    confirmations.append(text);
    if (whileOpen)
        whileOpen();
    // Looked at after the hook has run, so whileOpen can still queue the answer to this very box.
    if (answers.empty())
        return ConfirmAnswer::Yes;
    const ConfirmAnswer answer = answers.front();
    answers.pop_front();
    return answer;
}

void ScriptedDialogs::information(QWidget *, const QString &text)
{
    informations.append(text);
    if (whileOpen)
        whileOpen();
}

void ScriptedDialogs::error(const QString &caption, const QString &text)
{
    errorCaptions.append(caption);
    errors.append(text);
    if (whileOpen)
        whileOpen();
}

RecordingUrlOpener::RecordingUrlOpener()
    : m_previous(SetUrlOpener([this](const QUrl &url) { opened.append(url); }))
{
}

RecordingUrlOpener::~RecordingUrlOpener()
{
    SetUrlOpener(m_previous);
}
