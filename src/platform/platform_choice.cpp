#include "platform/platform_choice.h"

#include <QList>
#include <QtGlobal>

const char *const kNoDisplayMessage =
    "hakodrop: no display could be opened: start the game in a desktop session "
    "(Wayland with WAYLAND_DISPLAY, or X11 with DISPLAY)";

DisplayEnvironment DisplayEnvironment::read()
{
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"),
            qgetenv("DISPLAY"), qgetenv("XDG_CURRENT_DESKTOP")};
}

std::optional<QByteArray> ChooseQtPlatforms(const DisplayEnvironment &environment)
{
    if (!environment.qtPlatform.isEmpty())
        return environment.qtPlatform;
    // Natively on Wayland: there the compositor keeps each window above the one it belongs to
    // and scales it as the screen wants. GNOME 43's compositor is the exception: it places a
    // Wayland window that is not a dialog by its own rule (cascaded from the top left, never
    // centred), and a Qt 6.4 client cannot mark a window as one; through Xwayland it centres
    // them as the game asks and draws their title bars. X11 stays the fallback wherever Qt's
    // Wayland plugin is missing or fails.
    const bool wayland =
        !environment.waylandDisplay.isEmpty() || environment.sessionType == "wayland";
    const bool x11 = !environment.x11Display.isEmpty();
    const bool gnome = environment.desktop.toLower().split(':').contains("gnome");
    if (wayland && x11)
        return QByteArray(gnome ? "xcb;wayland" : "wayland;xcb");
    if (wayland)
        return QByteArray("wayland");
    if (x11)
        return QByteArray("xcb");
    return std::nullopt;
}
