#pragma once

#include "sound/cues.h"

#include <QStringList>
#include <functional>

// The test double of the sound layer's seam, the cue player. It installs itself on construction
// and puts back the previous one on destruction.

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
