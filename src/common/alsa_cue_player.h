#pragma once

#include "common/cues.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One ALSA playback stream that plays a cue at a time: starting a cue cuts the one still
// playing; a cue that ends plays to its last sample.
//
// ALSA, not a portable sound library: Debian's SDL and SDL_mixer bring some forty libraries
// (sound servers, Wayland, DRM, codecs, a synthesizer), 5.5 MiB resident: a quarter of all the
// game needs beyond a bare Qt window. The desktop's sound server is reached through ALSA's default
// device, which PipeWire and PulseAudio both provide. libasound itself is loaded at run time, on
// the player's own thread, so that nothing of it stands between the start of the program and its
// first window.
class AlsaCuePlayer final : public CuePlayer
{
public:
    static constexpr const char *kAlsaLibrary = "libasound.so.2";

    // library is the file name dlopen gets; device the ALSA name of the output.
    explicit AlsaCuePlayer(std::string library = kAlsaLibrary, std::string device = "default");
    ~AlsaCuePlayer() override;
    AlsaCuePlayer(const AlsaCuePlayer &) = delete;
    AlsaCuePlayer &operator=(const AlsaCuePlayer &) = delete;

    // Starts the player's thread, once, which loads the library and opens the device; the first
    // cue does it otherwise. Opening can take a noticeable time (a sound server to reach), so
    // the program starts it well before the first cue is due.
    void open();

    void play(const QString &path) override;
    void stop() override;

private:
    using Samples = std::vector<std::int16_t>;

    // Runs on the player's thread: opens the device, then plays whatever cue is asked for until
    // the player is destroyed.
    void run();
    // Waits for the next request; false when the player is being destroyed.
    bool nextRequest(std::shared_ptr<const Samples> &cue, std::uint64_t &request);
    bool superseded(std::uint64_t request);

    std::string m_library;
    std::string m_device;
    // Touched by the owner's thread alone.
    bool m_started = false;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Each play or stop is a new request; the thread drops what it is playing when it sees one.
    std::uint64_t m_request = 0;
    std::shared_ptr<const Samples> m_cue;
    // No device, or none any more: play and stop do nothing. False while it is being opened.
    bool m_absent = false;
    bool m_quit = false;
};
