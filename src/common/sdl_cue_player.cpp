#include "common/sdl_cue_player.h"

#include <QApplication>
#include <QFile>

#include <SDL.h>
#include <SDL_mixer.h>
#include <dlfcn.h>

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

SdlCuePlayer::SdlCuePlayer() = default;

SdlCuePlayer::~SdlCuePlayer()
{
    if (!m_open)
        return;
    Mix_HaltChannel(-1);
    if (m_chunk)
        Mix_FreeChunk(m_chunk);
    Mix_CloseAudio();
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}

void SdlCuePlayer::open()
{
    // Once: a machine without a sound server or with the device held by another program then
    // plays nothing for the rest of the run, silently, as a busy device does.
    if (m_triedOpen)
        return;
    m_triedOpen = true;
    SDL_LogSetOutputFunction(DiscardSdlLog, nullptr);
    SilenceAlsa();
    // Audio brings up SDL's event subsystem, whose SIGINT/SIGTERM handlers would swallow the
    // signals that should end this Qt program.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0)
        return;
    if (Mix_OpenAudio(MIX_DEFAULT_FREQUENCY, MIX_DEFAULT_FORMAT, 2, 1024) != 0) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return;
    }
    Mix_AllocateChannels(1);
    m_open = true;
}

void SdlCuePlayer::play(const QString &path)
{
    open();
    if (!m_open)
        return;

    // Starting a cue stops the one that is playing even when the new one cannot play. The
    // previous chunk may be freed only once its channel has been halted.
    Mix_HaltChannel(kCueChannel);
    if (m_chunk) {
        Mix_FreeChunk(m_chunk);
        m_chunk = nullptr;
    }

    const QByteArray file = QFile::encodeName(path);
    m_chunk = Mix_LoadWAV(file.constData());
    if (!m_chunk) {
        // A missing or unreadable file sounds the desktop's default signal in its place (a
        // windowless process has no desktop to ask).
        if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            QApplication::beep();
        return;
    }
    Mix_PlayChannel(kCueChannel, m_chunk, 0);
}

void SdlCuePlayer::stop()
{
    if (m_open)
        Mix_HaltChannel(kCueChannel);
}
