#pragma once

#include <QByteArray>
#include <optional>

// What the environment says about the desktop session the game was started in.
struct DisplayEnvironment
{
    // QT_QPA_PLATFORM: a platform the user or a test chose.
    QByteArray qtPlatform;
    QByteArray waylandDisplay; // WAYLAND_DISPLAY
    QByteArray sessionType; // XDG_SESSION_TYPE
    QByteArray x11Display; // DISPLAY
    // XDG_CURRENT_DESKTOP: names separated by colons.
    QByteArray desktop;

    static DisplayEnvironment read();
};

// The Qt platforms to try, in order ("wayland;xcb"), or nothing when there is no display to open.
// A platform chosen through QT_QPA_PLATFORM is kept as it is.
std::optional<QByteArray> ChooseQtPlatforms(const DisplayEnvironment &environment);

// Printed when no window system can be opened; the program then ends with status 1.
extern const char *const kNoDisplayMessage;
