/*
 * Checks that cue calls go to the most recently installed player, and that they return to the
 * previous one when a nested player is destroyed.
 */
#include "sound/cues.h"
#include "support/sound_fakes.h"

#include <gtest/gtest.h>

namespace {

TEST(Application, CuesReachTheInstalledPlayerOnlyWhileItIsInstalled)
{
    {
        RecordingCuePlayer player;
        PlayCue(QStringLiteral("good.wav"));
        StopCues();
        {
            RecordingCuePlayer inner;
            PlayCue(QStringLiteral("bad.wav"));
            EXPECT_EQ(inner.events, QStringList {QStringLiteral("play bad.wav")});
        }
        PlayCue(QStringLiteral("gameover.wav"));
        // An exact match also shows that bad.wav went to inner alone and that player was back
        // before gameover.wav.
        EXPECT_EQ(player.events,
                  (QStringList {QStringLiteral("play good.wav"), QStringLiteral("stop"),
                                QStringLiteral("play gameover.wav")}));
    }
    // None installed: nothing to call and nothing breaks.
    PlayCue(QStringLiteral("good.wav"));
    StopCues();
}

} // namespace
