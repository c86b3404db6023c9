#include "app/application.h"

#include "widgets/dialogs.h"

#include <QFont>
#include <QIcon>
#include <exception>

// The icons live in a static library; nothing else would pull their resource object in.
static void LoadIconResource()
{
    Q_INIT_RESOURCE(icons);
}

HakodropApplication::HakodropApplication(int &argc, char **argv)
    : QApplication(argc, argv)
{
    // Read when the first window is made. Qt names the X11 class after the application (the
    // instance stays the executable's name, "hakodrop") and the Wayland app_id after the
    // desktop file; a desktop ties both to the entry of that name.
    setApplicationName(QLatin1String(kDesktopId));
    setDesktopFileName(QLatin1String(kDesktopId));
    // The installed icon theme's, as the desktop entry names it; the one built in where the game
    // is not installed. On X11 every window carries it (_NET_WM_ICON).
    LoadIconResource();
    QIcon bundled;
    for (const int size : {16, 32, 48, 64, 128})
        bundled.addFile(QStringLiteral(":/icon/hakodrop-%1.png").arg(size), QSize(size, size));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("hakodrop"), bundled));
}

bool HakodropApplication::notify(QObject *receiver, QEvent *event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception &e) {
        ShowErrorBox(QString::fromUtf8(e.what()));
    } catch (...) {
        // Every failure of ours derives from std::exception; anything else is a foreign
        // exception with no message to show. Letting it unwind through the event loop would
        // end the process, so it is reported like the others.
        ShowErrorBox(QStringLiteral("Unknown exception"));
    }
    // The event counts as handled: the handler that failed has ended, nothing is retried.
    return true;
}
