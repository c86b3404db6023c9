#include "common/sdl_cue_player.h"

#include <QApplication>
#include <QFile>
#include <QScopeGuard>

#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>

#include <chrono>
#include <system_error>
#include <utility>

namespace {

// All cues share this one channel, so starting one always cuts the one before.
constexpr int kCueChannel = 0;

// SDL would otherwise print its own diagnostics (a missing audio server, for one) on stderr;
// the game reports nothing about its sounds.
void DiscardSdlLog(void *, int, SDL_LogPriority, const char *) { }

// libasound, which SDL loads at run time, prints a screenful of configuration errors of its own
// when there is no sound card. It has its own hook for that; the library is looked up the same
// way SDL finds it, so nothing is linked that the player does not otherwise need.
void DiscardAlsaError(const char *, int, const char *, int, const char *, ...) { }

void SilenceAlsa()
{
    void *alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!alsa)
        return;
    using Handler = void (*)(const char *, int, const char *, int, const char *, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler")))
        set(DiscardAlsaError);
    // The handle stays open: closing it could unload the library and with it the hook, while
    // SDL may open it again later.
}

} // namespace

// The functions the player uses, looked up in the loaded library (SDL's own through it).
struct SdlMixer
{
    decltype(&SDL_LogSetOutputFunction) logSetOutputFunction;
    decltype(&SDL_SetHint) setHint;
    decltype(&SDL_InitSubSystem) initSubSystem;
    decltype(&SDL_Quit) quit;
    decltype(&SDL_RWFromFile) rwFromFile;
    decltype(&Mix_OpenAudio) openAudio;
    decltype(&Mix_CloseAudio) closeAudio;
    decltype(&Mix_AllocateChannels) allocateChannels;
    decltype(&Mix_LoadWAV_RW) loadWavRw;
    decltype(&Mix_FreeChunk) freeChunk;
    decltype(&Mix_PlayChannelTimed) playChannelTimed;
    decltype(&Mix_HaltChannel) haltChannel;
    // SDL 2.0.16 and later; null before.
    decltype(&SDL_TLSCleanup) tlsCleanup = nullptr;
};

namespace {

template<typename Function> bool Resolve(void *library, const char *name, Function &function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

// Local to the handle: the libraries it brings stay out of the scope the rest of the program's
// symbols are looked up in. Once its functions are found the handle is never closed: the
// threads SDL and the sound server's client start would not survive it.
std::unique_ptr<SdlMixer> LoadMixer(const std::string &name)
{
    void *library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return nullptr;
    auto m = std::make_unique<SdlMixer>();
    // Functions of SDL_mixer 2.0 and later: the 2.6 shorthands Mix_LoadWAV and Mix_PlayChannel
    // are macros before it.
    if (!(Resolve(library, "SDL_LogSetOutputFunction", m->logSetOutputFunction)
          && Resolve(library, "SDL_SetHint", m->setHint)
          && Resolve(library, "SDL_InitSubSystem", m->initSubSystem)
          && Resolve(library, "SDL_Quit", m->quit)
          && Resolve(library, "SDL_RWFromFile", m->rwFromFile)
          && Resolve(library, "Mix_OpenAudio", m->openAudio)
          && Resolve(library, "Mix_CloseAudio", m->closeAudio)
          && Resolve(library, "Mix_AllocateChannels", m->allocateChannels)
          && Resolve(library, "Mix_LoadWAV_RW", m->loadWavRw)
          && Resolve(library, "Mix_FreeChunk", m->freeChunk)
          && Resolve(library, "Mix_PlayChannelTimed", m->playChannelTimed)
          && Resolve(library, "Mix_HaltChannel", m->haltChannel))) {
        dlclose(library);
        return nullptr;
    }
    Resolve(library, "SDL_TLSCleanup", m->tlsCleanup);
    return m;
}

// Null when the library or the device is missing: a machine without a sound server or with
// the device held by another program then plays nothing for the rest of the run, silently, as
// a busy device does.
std::unique_ptr<SdlMixer> OpenDevice(const std::string &library)
{
    std::unique_ptr<SdlMixer> m = LoadMixer(library);
    if (!m)
        return nullptr;
    // This thread is ours, not SDL's: what SDL keeps for it (the error text of a failed probe)
    // is freed only when asked to, before the thread ends.
    const auto cleanup = qScopeGuard([tlsCleanup = m->tlsCleanup] {
        if (tlsCleanup)
            tlsCleanup();
    });
    m->logSetOutputFunction(DiscardSdlLog, nullptr);
    SilenceAlsa();
    // Audio brings up SDL's event subsystem, whose SIGINT/SIGTERM handlers would swallow the
    // signals that should end this Qt program.
    m->setHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // SDL_Quit, not SDL_QuitSubSystem, on every way out: only it frees what SDL keeps of
    // itself (hints, the subsystems' own state), and the player is SDL's only user here.
    if (m->initSubSystem(SDL_INIT_AUDIO) != 0
        || m->openAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
        m->quit();
        return nullptr;
    }
    m->allocateChannels(1);
    return m;
}

// The first cue is due seconds after start-up, when the device has long been open; this bounds
// the wait on a machine where opening it hangs (a sound server that does not answer). Later
// cues do not wait at all.
constexpr auto kFirstCueWait = std::chrono::seconds(2);

} // namespace

SdlCuePlayer::SdlCuePlayer(std::string library)
    : m_library(std::move(library))
{
}

SdlCuePlayer::~SdlCuePlayer()
{
    // The opening thread is not left running past the player it reports to.
    if (m_opening.valid())
        m_mixer = m_opening.get();
    if (!m_mixer)
        return;
    m_mixer->haltChannel(-1);
    if (m_chunk)
        m_mixer->freeChunk(m_chunk);
    m_mixer->closeAudio();
    m_mixer->quit();
}

void SdlCuePlayer::open()
{
    if (m_triedOpen)
        return;
    m_triedOpen = true;
    try {
        m_opening = std::async(std::launch::async, OpenDevice, m_library);
    } catch (const std::system_error &) {
        // No thread to spare: no sound, as with no device.
    }
}

const SdlMixer *SdlCuePlayer::device(bool mayWait)
{
    if (m_opening.valid()) {
        const bool wait = mayWait && !m_firstCueWaited;
        m_firstCueWaited = m_firstCueWaited || mayWait;
        if (m_opening.wait_for(wait ? kFirstCueWait : std::chrono::seconds(0))
            == std::future_status::ready)
            m_mixer = m_opening.get();
    }
    return m_mixer.get();
}

void SdlCuePlayer::play(const QString &path)
{
    open();
    const SdlMixer *m = device(true);
    if (!m)
        return;

    // Starting a cue stops the one that is playing even when the new one cannot play. The
    // previous chunk may be freed only once its channel has been halted.
    m->haltChannel(kCueChannel);
    if (m_chunk) {
        m->freeChunk(m_chunk);
        m_chunk = nullptr;
    }

    const QByteArray file = QFile::encodeName(path);
    m_chunk = m->loadWavRw(m->rwFromFile(file.constData(), "rb"), 1);
    if (!m_chunk) {
        // A missing or unreadable file sounds the desktop's default signal in its place (a
        // windowless process has no desktop to ask).
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QApplication::beep();
        return;
    }
    m->playChannelTimed(kCueChannel, m_chunk, 0, -1);
}

void SdlCuePlayer::stop()
{
    if (const SdlMixer *m = device(false))
        m->haltChannel(kCueChannel);
}
