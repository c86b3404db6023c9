#pragma once

#include "game/tuning.h"
#include "platform/ini_file.h"

#include <QTimer>
#include <QWidget>
#include <string>
#include <vector>

class TfrmSplash;

// The dimmed veil over the whole screen, and the first window of the program: closing it before
// the main window runs ends the program. It binds the settings file and holds the tuning values
// of the command line for the others.
class TfrmBack : public QWidget
{
    Q_OBJECT
public:
    // arguments: the command line after the program's own name.
    explicit TfrmBack(const std::vector<std::string> &arguments, QWidget *parent = nullptr);
    ~TfrmBack() override;

    // The splash that the first tick shows.
    void setSplash(TfrmSplash *splash);

    // StepRange, SpeedRange and IntervalRange, for the fall step.
    const Tuning &tuning() const { return m_tuning; }

    IniFile Settings;
    // 1 ms, running from creation: its first tick shows the splash.
    QTimer Timer;

    // The veil's opacity, 0 to 255: through the window system's window opacity where the veil is
    // a flat colour, otherwise the alpha of the colour it paints.
    void SetOpacity(int opacity);
    int opacity() const { return m_opacity; }

    // None where the window system paints the veil itself.
    QPaintEngine *paintEngine() const override;

public slots:
    void TimerTimer();

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void FormCreate(const std::vector<std::string> &arguments);
    void CoverScreen();

    Tuning m_tuning;
    TfrmSplash *m_splash = nullptr;
    // True where the veil is painted with per-pixel alpha (any compositor, Wayland included);
    // false where it is a flat colour that only the window opacity can dim (X11 without a
    // compositor dims nothing, and some compositors read that opacity only when it changes).
    bool m_painted = false;
    int m_opacity = 255;
};
