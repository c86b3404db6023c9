#pragma once

#include "sound/cues.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The desktop's default signal; nothing in a process without windows.
void BeepOnDesktop();

// What the cue player works with. The program takes the defaults; tests name their own.
struct AlsaCueParts
{
    // The file name dlopen gets, and the ALSA name of the output.
    std::string library = "libasound.so.2";
    std::string device = "default";
    // Sounds in place of a file that cannot be played, on the thread that asked for it.
    std::function<void()> beep = BeepOnDesktop;
    // Times the attempts at opening the device, on the player's thread: asked once after each
    // attempt that failed, and once for each cue that finds no device open.
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// One ALSA playback stream that plays a cue at a time: starting a cue cuts the one still
// playing; a cue that ends plays to its last sample.
//
// The desktop's sound server is reached through ALSA's default device, which PipeWire and
// PulseAudio both provide. libasound is loaded at run time, on the player's own thread, so that
// nothing of it stands between the start of the program and its first window, and a system
// without it still runs the game, silently.
//
// A device that cannot be opened (busy, not plugged in yet, its server not started) or that goes
// away is tried again at a later cue, on the player's thread and at most once a second, so that
// no cue waits for it; the cues in between play nothing.
class AlsaCuePlayer final : public CuePlayer
{
public:
    static constexpr std::chrono::seconds kRetryInterval {1};

    explicit AlsaCuePlayer(AlsaCueParts parts = {});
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
    void setAbsent(bool absent);
    // Waits for the next request; false when the player is being destroyed.
    bool nextRequest(std::shared_ptr<const Samples> &cue, std::uint64_t &request);
    bool superseded(std::uint64_t request);

    const AlsaCueParts m_parts;
    // Touched by the owner's thread alone.
    bool m_started = false;
    std::thread m_thread;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Each play or stop is a new request; the thread drops what it is playing when it sees one.
    std::uint64_t m_request = 0;
    std::shared_ptr<const Samples> m_cue;
    // No library, or no thread: play and stop do nothing for the rest of the run.
    bool m_unavailable = false;
    // No device open since the last attempt: a file that cannot be played does not beep. False
    // while the device is first being opened.
    bool m_absent = false;
    bool m_quit = false;
};
