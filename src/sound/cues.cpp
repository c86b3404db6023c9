#include "sound/cues.h"

#include "platform/app_file.h"

namespace {
// Not owned; null until the program (or a test) installs a player.
CuePlayer *g_player = nullptr;
} // namespace

CuePlayer *SetCuePlayer(CuePlayer *player)
{
    CuePlayer *previous = g_player;
    g_player = player;
    return previous;
}

void PlayCue(const QString &name)
{
    if (g_player)
        g_player->play(AppFile(name));
}

void StopCues()
{
    if (g_player)
        g_player->stop();
}
