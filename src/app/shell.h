#pragma once

#include "game/tuning.h"
#include "platform/ini_file.h"

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TfrmBack;
class TfrmMain;
class TfrmRanking;
class TfrmSplash;
class QWidget;

// The game's four windows, what they share, and the connections between them; no window knows
// another. Each window is tied to the one beneath it (the splash and the main window to the veil,
// the top-30 window to the main window), so that the window system keeps it above that one
// whatever is clicked, and a Wayland compositor, which places windows itself, centres it over
// the one beneath.
class Shell
{
public:
    // arguments: the command line after the program's own name. The settings are the program's
    // own (SettingsFiles).
    explicit Shell(const std::vector<std::string> &arguments);
    Shell(const std::vector<std::string> &arguments, const QString &settingsPath);
    // settingsFiles: the candidates, the one that wins first.
    Shell(const std::vector<std::string> &arguments, const QStringList &settingsFiles);
    ~Shell();
    Shell(const Shell &) = delete;
    Shell &operator=(const Shell &) = delete;

    // Shows the veil and runs the message loop until the splash's hand-over has run the main
    // window, or a close before it ends the program; returns the program's exit status. The main
    // and top-30 windows are first needed at the hand-over, and are built once the splash is on
    // show; mainWindowsBuilt runs once they exist.
    int run(std::function<void()> mainWindowsBuilt = {});
    // Builds and connects the main and top-30 windows unless they exist. Throws what building a
    // window throws.
    void buildMainWindows();

    const IniFile &settings() const { return m_settings; }
    // StepRange, SpeedRange and IntervalRange, for the fall step.
    const Tuning &tuning() const { return m_tuning; }
    TfrmBack &back() { return *m_back; }
    TfrmSplash &splash() { return *m_splash; }
    // Null until built.
    TfrmMain *mainWindow() { return m_main.get(); }
    TfrmRanking *rankingWindow() { return m_ranking.get(); }

private:
    // Builds the main windows; a failure is shown in the error box and ends the program.
    bool buildMainWindowsOrQuit();
    void showSplash();
    void runMainWindow();
    void showMainWindowAgain();
    // The window that holds the keyboard focus, if any: a message box, else the top-30 window,
    // the main window or the splash, whichever is up, in that order.
    QWidget *windowInFront();

    const IniFile m_settings;
    const Tuning m_tuning;
    // Owned here and destroyed in the reverse order: each window before its parent.
    std::unique_ptr<TfrmBack> m_back;
    std::unique_ptr<TfrmSplash> m_splash;
    std::unique_ptr<TfrmMain> m_main;
    std::unique_ptr<TfrmRanking> m_ranking;
    std::function<void()> m_mainWindowsBuilt;
    bool m_buildFailed = false;
};
