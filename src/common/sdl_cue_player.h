#pragma once

#include "common/cues.h"

struct Mix_Chunk;

// One SDL_mixer channel: starting a cue halts the one still playing.
class SdlCuePlayer final : public CuePlayer
{
public:
    SdlCuePlayer();
    ~SdlCuePlayer() override;
    SdlCuePlayer(const SdlCuePlayer &) = delete;
    SdlCuePlayer &operator=(const SdlCuePlayer &) = delete;

    // Opens the device, once; the first cue does it otherwise. Opening can take a noticeable
    // time, so the program does it at start-up rather than on the player's first click.
    void open();

    void play(const QString &path) override;
    void stop() override;

private:
    bool m_open = false;
    bool m_triedOpen = false;
    Mix_Chunk *m_chunk = nullptr;
};
