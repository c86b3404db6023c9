#pragma once

#include <QApplication>

// The application object. Handlers let their failures escape as exceptions; this is the one
// place that catches them: the error box shows the message and the message loop goes on.
class HakodropApplication : public QApplication
{
    Q_OBJECT
public:
    HakodropApplication(int &argc, char **argv);

    // The name of the desktop entry that starts the game, without ".desktop": the Wayland app_id
    // and the class of the X11 WM_CLASS, by which docks and window switchers find the entry.
    static constexpr const char *kDesktopId = "io.github.hakodrop.Hakodrop";

    bool notify(QObject *receiver, QEvent *event) override;
};
