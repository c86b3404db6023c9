#include "app/shell.h"

#include "app/form_back.h"
#include "app/form_main.h"
#include "app/form_splash.h"
#include "platform/settings_files.h"
#include "ranking/form_ranking.h"
#include "widgets/dialogs.h"
#include "widgets/window_setup.h"

#include <QApplication>
#include <QTimer>

#include <chrono>
#include <exception>

namespace {

// Well inside the splash's three seconds, whose end hands over to the main window.
constexpr std::chrono::milliseconds kRestOfStartUpDeadline(1000);

} // namespace

Shell::Shell(const std::vector<std::string> &arguments)
    : Shell(arguments, SettingsFiles())
{
}

Shell::Shell(const std::vector<std::string> &arguments, const QString &settingsPath)
    : Shell(arguments, QStringList {settingsPath})
{
}

Shell::Shell(const std::vector<std::string> &arguments, const QStringList &settingsFiles)
    : m_settings(settingsFiles)
    , m_tuning(TuningFromArguments(arguments))
    , m_back(std::make_unique<TfrmBack>())
    , m_splash(std::make_unique<TfrmSplash>(m_back.get()))
{
    RefuseMinimising(m_back.get());
    RefuseMinimising(m_splash.get());
    PassFocusOn(m_back.get(), [this] { return windowInFront(); });
    QObject::connect(m_back.get(), &TfrmBack::splashDue, m_splash.get(), [this] { showSplash(); });
    // The veil learns of the hand-over before the main window runs.
    QObject::connect(m_splash.get(), &TfrmSplash::handOver, m_back.get(),
                     &TfrmBack::splashHandedOver);
    QObject::connect(m_splash.get(), &TfrmSplash::handOver, m_splash.get(),
                     [this] { runMainWindow(); });
}

Shell::~Shell() = default;

int Shell::run(std::function<void()> mainWindowsBuilt)
{
    m_mainWindowsBuilt = std::move(mainWindowsBuilt);
    // Building the main and top-30 windows (the forms and their fonts) waits until the splash,
    // the last of the first screens, is on show: some tens of milliseconds of a busy machine that
    // the first screens need not wait for.
    RunAfterFirstPaint(m_splash.get(), kRestOfStartUpDeadline,
                       [this] { buildMainWindowsOrQuit(); });

    // Qt's Wayland plugin reads this once, when the first window is shown.
    const bool ownTitleBars =
        DrawsOwnTitleBars() && !qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION");
    if (ownTitleBars)
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
    m_back->showMaximized();
    if (ownTitleBars)
        qunsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");

    const int status = QApplication::exec();
    // The splash ends the loop with success once its hand-over returns, even when building the
    // main windows failed there.
    return m_buildFailed ? 1 : status;
}

void Shell::buildMainWindows()
{
    if (m_main)
        return;
    // Above the veil, which its modal run blocks.
    m_main = std::make_unique<TfrmMain>(m_settings, m_tuning, m_back.get());
    // Above the main window, from which it opens; while it stands in for the hidden main window,
    // the window system ties it to the veil, the main window's own parent.
    m_ranking = std::make_unique<TfrmRanking>(m_settings, m_main.get());
    RefuseMinimising(m_main.get());
    RefuseMinimising(m_ranking.get());
    // Its title bar has neither a window menu nor buttons.
    OfferOnlyMoving(m_ranking.get());

    // Direct: the top-30 window is on screen, and its list reloading, before the click's
    // handler returns.
    QObject::connect(m_main.get(), &TfrmMain::openRankingRequested, m_ranking.get(),
                     &TfrmRanking::openFrom, Qt::DirectConnection);
    QObject::connect(m_ranking.get(), &TfrmRanking::closing, m_main.get(),
                     [this] { showMainWindowAgain(); });
    if (m_mainWindowsBuilt)
        m_mainWindowsBuilt();
}

bool Shell::buildMainWindowsOrQuit()
{
    if (m_buildFailed)
        return false;
    try {
        buildMainWindows();
        return true;
    } catch (const std::exception &e) {
        m_ranking.reset();
        m_main.reset();
        m_buildFailed = true;
        ShowErrorBox(QString::fromUtf8(e.what()));
        QCoreApplication::exit(1);
        return false;
    }
}

void Shell::showSplash()
{
    // A start-up slow enough to let the hand-over run inside the veil's first tick has already
    // shown the main window; the splash's time is then used up and it stays hidden.
    if (!m_splash->handedOver())
        m_splash->show();
}

void Shell::runMainWindow()
{
    // Built already unless the splash's time ran out before it had been painted.
    if (!buildMainWindowsOrQuit())
        return;
    // Every later event of the program is handled inside this run.
    m_main->exec();
}

void Shell::showMainWindowAgain()
{
    // A hidden main window runs its show handler here, while the top-30 window is still on
    // screen; a visible one only comes to the front.
    m_main->show();
    m_main->raise();
    m_main->activateWindow();
}

QWidget *Shell::windowInFront()
{
    // A message box, modal over the main window or the top-30 window.
    QWidget *modal = QApplication::activeModalWidget();
    if (modal && modal != m_main.get())
        return modal;
    for (QWidget *window :
         {static_cast<QWidget *>(m_ranking.get()), static_cast<QWidget *>(m_main.get()),
          static_cast<QWidget *>(m_splash.get())}) {
        if (window && window->isVisible())
            return window;
    }
    return nullptr;
}
