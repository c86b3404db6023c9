#include "app/application.h"
#include "app/form_back.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "common/clock.h"
#include "common/cues.h"
#include "common/dialogs.h"
#include "common/fonts.h"
#include "common/sdl_cue_player.h"
#include "ranking/form_ranking.h"

#include <exception>
#include <string>
#include <vector>

namespace {

// The sound player lives as long as the program, past the application object; nothing plays
// once it is gone.
class InstalledCuePlayer
{
public:
    InstalledCuePlayer()
        : m_previous(SetCuePlayer(&m_player))
    {
        m_player.open();
    }
    ~InstalledCuePlayer() { SetCuePlayer(m_previous); }

private:
    SdlCuePlayer m_player;
    CuePlayer *m_previous;
};

int Run(int argc, char **argv)
{
    // Qt has taken its own options (-platform, -display, ...) out of argv by now.
    std::vector<std::string> arguments(argv + 1, argv + argc);

    TfrmBack back(arguments);
    TfrmSplash splash;
    SystemClock clock;
    TfrmMain main(back.Settings, back.tuning(), clock, &back);
    TfrmRanking ranking(back.Settings);

    back.setSplash(&splash);
    splash.setMainWindow(&main);
    main.setRankingWindow(&ranking);

    back.showMaximized();
    return QApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    // First: loading the sound libraries and opening the device run on a thread of their own,
    // beside Qt's start-up, rather than before the first window.
    InstalledCuePlayer cues;
    HakodropApplication app(argc, argv);
    RegisterFontSubstitutions();
    try {
        return Run(argc, argv);
    } catch (const std::exception &e) {
        // A failure while the windows are being created, before the message loop runs.
        ShowErrorBox(QString::fromUtf8(e.what()));
        return 1;
    }
}
