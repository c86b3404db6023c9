#include "app/application.h"
#include "app/shell.h"
#include "platform/platform_choice.h"
#include "sound/alsa_cue_player.h"
#include "sound/cues.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"

#include <QByteArray>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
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

} // namespace

int main(int argc, char **argv)
{
    const std::optional<QByteArray> platforms = ChooseQtPlatforms(DisplayEnvironment::read());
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
        // Qt has taken its own options (-platform, -display, ...) out of argv by now.
        Shell shell(std::vector<std::string>(argv + 1, argv + argc));
        // Loading the sound library waits, like the main window, until the splash is on show;
        // the first sound is due later still.
        return shell.run([&cues] { cues.open(); });
    } catch (const std::exception &e) {
        // A failure while the windows are being created, before the message loop runs.
        ShowErrorBox(QString::fromUtf8(e.what()));
        return 1;
    }
}
