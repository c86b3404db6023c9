#include "common/platform_choice.h"

#include <QtGlobal>

const char *const kNoDisplayMessage =
    "hakodrop: no display could be opened: start the game in a desktop session "
    "(Wayland with WAYLAND_DISPLAY, or X11 with DISPLAY)";

DisplayEnvironment DisplayEnvironment::Read()
{
    return {qgetenv("QT_QPA_PLATFORM"), qgetenv("WAYLAND_DISPLAY"), qgetenv("XDG_SESSION_TYPE"),
            qgetenv("DISPLAY")};
}

std::optional<QByteArray> ChooseQtPlatforms(const DisplayEnvironment &environment)
{
    if (!environment.qtPlatform.isEmpty())
        return environment.qtPlatform;
    // Natively on Wayland, GNOME's included: there the compositor keeps each window above the one
    // it belongs to and scales it as the screen wants, where through Xwayland mutter reads the
    // veil's opacity only when it changes and attaches the main window to it as a dialog. X11
    // through Xwayland stays the fallback when Qt's Wayland plugin is missing or fails.
    const bool wayland =
        !environment.waylandDisplay.isEmpty() || environment.sessionType == "wayland";
    const bool x11 = !environment.x11Display.isEmpty();
    if (wayland && x11)
        return QByteArray("wayland;xcb");
    if (wayland)
        return QByteArray("wayland");
    if (x11)
        return QByteArray("xcb");
    return std::nullopt;
}
