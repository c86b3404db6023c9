#include "app/application.h"
#include "app/form_back.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "common/alsa_cue_player.h"
#include "common/clock.h"
#include "common/cues.h"
#include "common/dialogs.h"
#include "common/fonts.h"
#include "ranking/form_ranking.h"

#include <QEvent>
#include <QTimer>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The sound player lives as long as the program; nothing plays once it is gone.
class InstalledCuePlayer
{
public:
    InstalledCuePlayer()
        : m_previous(SetCuePlayer(&m_player))
    {
    }
    ~InstalledCuePlayer() { SetCuePlayer(m_previous); }

    void open() { m_player.open(); }

private:
    AlsaCuePlayer m_player;
    CuePlayer *m_previous;
};

// Runs work once from the event loop: after window's first paint has reached the screen, or at
// the deadline should no paint have come by then.
class AfterFirstPaint final : public QObject
{
public:
    AfterFirstPaint(QWidget &window, std::chrono::milliseconds deadline, std::function<void()> work)
        : m_work(std::move(work))
    {
        window.installEventFilter(this);
        QTimer::singleShot(deadline, this, [this] { run(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            watched->removeEventFilter(this);
            // Queued: the painted frame is flushed to the screen first.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return false;
    }

private:
    void run()
    {
        if (const std::function<void()> work = std::exchange(m_work, nullptr))
            work();
    }

    std::function<void()> m_work;
};

// Well inside the splash's three seconds, whose end hands over to the main window.
constexpr std::chrono::milliseconds kRestOfStartUpDeadline(1000);

int Run(int argc, char **argv, InstalledCuePlayer &cues)
{
    // Qt has taken its own options (-platform, -display, ...) out of argv by now.
    std::vector<std::string> arguments(argv + 1, argv + argc);

    TfrmBack back(arguments);
    TfrmSplash splash;
    back.setSplash(&splash);
    SystemClock clock;

    // The main and top-30 windows are first needed when the splash hands over, three seconds
    // on, and the first sound later still. Building them (the forms and their fonts) and
    // loading the sound libraries used to come before the first screens, some tens of
    // milliseconds of a busy machine, even with the sound on a thread of its own; they now
    // wait until the splash, the last of those screens, is on show.
    std::optional<TfrmMain> main;
    std::optional<TfrmRanking> ranking;
    const AfterFirstPaint rest(splash, kRestOfStartUpDeadline, [&] {
        try {
            main.emplace(back.Settings, back.tuning(), clock, &back);
            ranking.emplace(back.Settings);
        } catch (const std::exception &e) {
            ShowErrorBox(QString::fromUtf8(e.what()));
            QCoreApplication::exit(1);
            return;
        }
        splash.setMainWindow(&*main);
        main->setRankingWindow(&*ranking);
        cues.open();
    });

    back.showMaximized();
    return QApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    HakodropApplication app(argc, argv);
    InstalledCuePlayer cues;
    RegisterFontSubstitutions();
    try {
        return Run(argc, argv, cues);
    } catch (const std::exception &e) {
        // A failure while the windows are being created, before the message loop runs.
        ShowErrorBox(QString::fromUtf8(e.what()));
        return 1;
    }
}
