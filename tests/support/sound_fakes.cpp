/*
 * Logs plays and stops in one list, so a test can check their order as well as their number.
 */
#include "support/sound_fakes.h"

#include <QFileInfo>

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
    // Calling an empty std::function would throw.
    if (whilePlaying)
        whilePlaying();
    events.append(QStringLiteral("play ") + QFileInfo(path).fileName());
}

void RecordingCuePlayer::stop()
{
    events.append(QStringLiteral("stop"));
}
