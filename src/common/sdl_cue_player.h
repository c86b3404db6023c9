#pragma once

#include "common/cues.h"

#include <future>
#include <memory>
#include <string>

struct Mix_Chunk;
struct SdlMixer;

// One SDL_mixer channel: starting a cue halts the one still playing.
//
// SDL_mixer is loaded at run time, not linked: it brings some forty libraries (codecs, sound
// servers, a synthesizer) that would otherwise all be mapped and relocated before main, and
// whose symbols every lazy lookup of the program would walk past.
class SdlCuePlayer final : public CuePlayer
{
public:
    static constexpr const char *kMixerLibrary = "libSDL2_mixer-2.0.so.0";

    // library is the file name dlopen gets.
    explicit SdlCuePlayer(std::string library = kMixerLibrary);
    ~SdlCuePlayer() override;
    SdlCuePlayer(const SdlCuePlayer &) = delete;
    SdlCuePlayer &operator=(const SdlCuePlayer &) = delete;

    // Starts loading the library and opening the device on a thread of its own, once; the
    // first cue does it otherwise. Both can take a noticeable time, so the program starts them
    // first thing, beside its own start-up, rather than on the player's first click.
    void open();

    void play(const QString &path) override;
    void stop() override;

private:
    // The open device, once the opening thread is done; null while it is not, or when there
    // is no device. Only the first cue waits for the thread, and only so long.
    const SdlMixer *device(bool mayWait);

    std::string m_library;
    std::future<std::unique_ptr<SdlMixer>> m_opening;
    std::unique_ptr<SdlMixer> m_mixer;
    bool m_triedOpen = false;
    bool m_firstCueWaited = false;
    Mix_Chunk *m_chunk = nullptr;
};
