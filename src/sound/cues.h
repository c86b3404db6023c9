#pragma once

#include <QString>

// Seam for the sound player. The program installs the ALSA player at start-up; tests install a
// recorder. With none installed nothing plays.
class CuePlayer
{
public:
    virtual ~CuePlayer() = default;
    // Stops what is playing and starts the WAV file at path without waiting; a missing file
    // beeps; a busy or absent device plays nothing. Never reports anything.
    virtual void play(const QString &path) = 0;
    virtual void stop() = 0;
};

// Installs player (not owned) and returns the one it replaces.
CuePlayer *SetCuePlayer(CuePlayer *player);

// Plays AppFile(name).
void PlayCue(const QString &name);
void StopCues();
