#include "sound/alsa_cue_player.h"

#include "sound/wav.h"

#include <QApplication>
#include <QFile>
#include <QScopeGuard>

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

// The functions the player uses, looked up in the loaded library.
struct AlsaLibrary
{
    decltype(&snd_lib_error_set_handler) setErrorHandler;
    decltype(&snd_pcm_open) open;
    decltype(&snd_pcm_set_params) setParams;
    decltype(&snd_pcm_close) close;
    decltype(&snd_pcm_wait) wait;
    decltype(&snd_pcm_writei) writei;
    decltype(&snd_pcm_recover) recover;
    decltype(&snd_pcm_state) state;
    decltype(&snd_pcm_start) start;
    decltype(&snd_pcm_drop) drop;
    decltype(&snd_pcm_drain) drain;
    decltype(&snd_pcm_prepare) prepare;
    decltype(&snd_config_update_free_global) freeConfig;
};

namespace {

// How long one wait for room in the device lasts: the longest a cut or the end of the program
// waits for a device that has stopped taking samples.
constexpr int kWaitMs = 50;
// What the device may hold ahead of what is heard, in microseconds.
constexpr unsigned kLatencyUs = 50000;
// The most one write hands over. A device takes no more than it has room for anyway, but some
// (a plug-in writing to a file or a pipe) take all they are given and block until it is out;
// the player looks for a cut between writes.
constexpr snd_pcm_uframes_t kMostPerWrite = kCueRate * (kLatencyUs / 1000) / 1000;

// libasound prints a screenful of configuration errors of its own when there is no sound card;
// the game reports nothing about its sounds.
void DiscardAlsaError(const char *, int, const char *, int, const char *, ...) { }

template<typename Function> bool Resolve(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Local to the handle, and never closed once its functions are found: a sound server's client
// plug-in may have threads of its own running in it.
std::unique_ptr<AlsaLibrary> LoadAlsa(const std::string &name)
{
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    auto a = std::make_unique<AlsaLibrary>();
    if (!(Resolve(library, "snd_lib_error_set_handler", a->setErrorHandler)
          && Resolve(library, "snd_pcm_open", a->open)
          && Resolve(library, "snd_pcm_set_params", a->setParams)
          && Resolve(library, "snd_pcm_close", a->close)
          && Resolve(library, "snd_pcm_wait", a->wait)
          && Resolve(library, "snd_pcm_writei", a->writei)
          && Resolve(library, "snd_pcm_recover", a->recover)
          && Resolve(library, "snd_pcm_state", a->state)
          && Resolve(library, "snd_pcm_start", a->start)
          && Resolve(library, "snd_pcm_drop", a->drop)
          && Resolve(library, "snd_pcm_drain", a->drain)
          && Resolve(library, "snd_pcm_prepare", a->prepare)
          && Resolve(library, "snd_config_update_free_global", a->freeConfig))) {
        dlclose(library);
        return nullptr;
    }
    return a;
}

// Null when the device is missing, or held by another program on a card without mixing.
snd_pcm_t *OpenPcm(const AlsaLibrary &alsa, const std::string &device)
{
    alsa.setErrorHandler(DiscardAlsaError);
    snd_pcm_t *pcm = nullptr;
    // Non-blocking: a busy device fails at once instead of waiting to be free, and writes wait
    // for room with a time limit, so that nothing the device does can hold up a cut or the end.
    if (alsa.open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) != 0) {
        pcm = nullptr;
    } else if (alsa.setParams(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, kCueChannels,
                              kCueRate, 1, kLatencyUs)
               != 0) {
        alsa.close(pcm);
        pcm = nullptr;
    }
    // The parsed configuration is needed only to open a device, and only this one is opened.
    alsa.freeConfig();
    return pcm;
}

// Hands the cue to the device until its last sample is in, or until superseded says the cue is
// no longer wanted; false when the device has failed for good.
template<typename Superseded>
bool Play(const AlsaLibrary &alsa, snd_pcm_t *pcm, const std::vector<std::int16_t> &cue,
          Superseded superseded)
{
    const auto frames = static_cast<snd_pcm_uframes_t>(cue.size() / kCueChannels);
    snd_pcm_uframes_t done = 0;
    while (done < frames) {
        if (superseded())
            return true;
        const int ready = alsa.wait(pcm, kWaitMs);
        if (ready < 0 && alsa.recover(pcm, ready, 1) < 0)
            return false;
        const snd_pcm_sframes_t written = alsa.writei(pcm, cue.data() + done * kCueChannels,
                                                      std::min(frames - done, kMostPerWrite));
        if (written == -EAGAIN)
            continue;
        if (written < 0) {
            if (alsa.recover(pcm, static_cast<int>(written), 1) < 0)
                return false;
            continue;
        }
        done += static_cast<snd_pcm_uframes_t>(written);
        // A cue shorter than the device's buffer would otherwise never start.
        if (alsa.state(pcm) == SND_PCM_STATE_PREPARED)
            alsa.start(pcm);
    }
    // In non-blocking mode the device plays out what it holds in the background; the next
    // request drops whatever is left.
    alsa.drain(pcm);
    return true;
}

} // namespace

void BeepOnDesktop()
{
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QApplication::beep();
}

AlsaCuePlayer::AlsaCuePlayer(AlsaCueParts parts)
    : m_parts(std::move(parts))
{
}

AlsaCuePlayer::~AlsaCuePlayer()
{
    {
        const std::lock_guard lock(m_mutex);
        m_quit = true;
    }
    m_changed.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void AlsaCuePlayer::open()
{
    if (m_started)
        return;
    m_started = true;
    try {
        m_thread = std::thread(&AlsaCuePlayer::run, this);
    } catch (const std::system_error &) {
        // No thread to spare: no sound, as with no device.
        const std::lock_guard lock(m_mutex);
        m_unavailable = true;
    }
}

void AlsaCuePlayer::play(const QString &path)
{
    open();
    {
        const std::lock_guard lock(m_mutex);
        if (m_unavailable)
            return;
    }
    std::optional<Samples> samples;
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        samples = DecodeWav(std::string_view(bytes.constData(), bytes.size()));
    }
    bool absent = false;
    {
        // Starting a cue stops the one that is playing even when the new one cannot play. With
        // no device open, it is what has the device tried again.
        const std::lock_guard lock(m_mutex);
        ++m_request;
        m_cue = samples ? std::make_shared<const Samples>(std::move(*samples)) : nullptr;
        absent = m_absent;
    }
    m_changed.notify_all();
    // A missing or unreadable file sounds the desktop's default signal in its place.
    if (!samples && !absent)
        m_parts.beep();
}

void AlsaCuePlayer::stop()
{
    {
        const std::lock_guard lock(m_mutex);
        if (m_unavailable)
            return;
        ++m_request;
        m_cue.reset();
    }
    m_changed.notify_all();
}

bool AlsaCuePlayer::nextRequest(std::shared_ptr<const Samples> &cue, std::uint64_t &request)
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_quit || m_request != request; });
    request = m_request;
    cue = m_cue;
    return !m_quit;
}

bool AlsaCuePlayer::superseded(std::uint64_t request)
{
    const std::lock_guard lock(m_mutex);
    return m_quit || m_request != request;
}

void AlsaCuePlayer::setAbsent(bool absent)
{
    const std::lock_guard lock(m_mutex);
    m_absent = absent;
}

void AlsaCuePlayer::run()
{
    const std::unique_ptr<AlsaLibrary> alsa = LoadAlsa(m_parts.library);
    if (!alsa) {
        // Nothing a later cue could change.
        const std::lock_guard lock(m_mutex);
        m_unavailable = true;
        return;
    }
    snd_pcm_t *pcm = OpenPcm(*alsa, m_parts.device);
    std::chrono::steady_clock::time_point failed;
    if (!pcm) {
        setAbsent(true);
        failed = m_parts.now();
    }
    // What is playing when the player goes is cut, not played out.
    const auto close = qScopeGuard([&] {
        if (pcm) {
            alsa->drop(pcm);
            alsa->close(pcm);
        }
    });
    std::shared_ptr<const Samples> cue;
    std::uint64_t request = 0;
    while (nextRequest(cue, request)) {
        if (!pcm) {
            // Opening can take a while (a sound server to reach); the cues asked for meanwhile
            // wait in m_cue, where the latest replaces the others, and the caller never waits.
            if (!cue || m_parts.now() - failed < kRetryInterval)
                continue;
            pcm = OpenPcm(*alsa, m_parts.device);
            if (!pcm) {
                failed = m_parts.now();
                continue;
            }
            setAbsent(false);
        }
        // Whatever the device still holds belongs to an earlier request.
        alsa->drop(pcm);
        alsa->prepare(pcm);
        if (cue && !Play(*alsa, pcm, *cue, [&] { return superseded(request); })) {
            // The device has gone (unplugged, its server stopped): a later cue looks for it again.
            alsa->close(pcm);
            pcm = nullptr;
            setAbsent(true);
            failed = m_parts.now();
        }
    }
}
