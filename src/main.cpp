#include "app/application.h"
#include "app/form_back.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "platform/clock.h"
#include "platform/platform_choice.h"
#include "ranking/form_ranking.h"
#include "sound/alsa_cue_player.h"
#include "sound/cues.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/window_setup.h"

#include <QByteArray>
#include <QEvent>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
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

QtMessageHandler g_qtMessages = nullptr;

// Qt ends the program with an abort, and advice to reinstall it, when no window system could be
// opened; only that is fatal while the application is being made.
void NoDisplayIsFatal(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_qtMessages(type == QtFatalMsg ? QtCriticalMsg : type, context, message);
    if (type == QtFatalMsg) {
        std::cerr << kNoDisplayMessage << "\n";
        std::_Exit(1);
    }
}

// Well inside the splash's three seconds, whose end hands over to the main window.
constexpr std::chrono::milliseconds kRestOfStartUpDeadline(1000);

int Run(int argc, char **argv, InstalledCuePlayer &cues)
{
    // Qt has taken its own options (-platform, -display, ...) out of argv by now.
    std::vector<std::string> arguments(argv + 1, argv + argc);

    // Each window is tied to the one beneath it, so that the window system keeps it above that
    // one whatever is clicked, and a Wayland compositor, which places windows itself, centres it
    // over the veil that covers the screen.
    TfrmBack back(arguments);
    TfrmSplash splash(&back);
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
            // Above the main window, from which it opens; while it stands in for the hidden main
            // window, the window system ties it to the veil, the main window's own parent.
            ranking.emplace(back.Settings, &*main);
        } catch (const std::exception &e) {
            ShowErrorBox(QString::fromUtf8(e.what()));
            QCoreApplication::exit(1);
            return;
        }
        splash.setMainWindow(&*main);
        main->setRankingWindow(&*ranking);
        cues.open();
    });

    // Qt's Wayland plugin reads this once, when the first window is shown.
    const bool ownTitleBars =
        DrawsOwnTitleBars() && !qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION");
    if (ownTitleBars)
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
    back.showMaximized();
    if (ownTitleBars)
        qunsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
    return QApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    const std::optional<QByteArray> platforms = ChooseQtPlatforms(DisplayEnvironment::Read());
    if (!platforms) {
        std::cerr << kNoDisplayMessage << "\n";
        return 1;
    }
    // Qt reads the platform once, while the application is made. The browser and every other
    // program started later inherit the environment: they get the user's own.
    const bool chosenHere = !qEnvironmentVariableIsSet("QT_QPA_PLATFORM");
    if (chosenHere)
        qputenv("QT_QPA_PLATFORM", *platforms);
    g_qtMessages = qInstallMessageHandler(NoDisplayIsFatal);
    HakodropApplication app(argc, argv);
    qInstallMessageHandler(g_qtMessages);
    if (chosenHere)
        qunsetenv("QT_QPA_PLATFORM");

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
