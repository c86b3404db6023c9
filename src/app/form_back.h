#pragma once

#include <QTimer>
#include <QWidget>

// The dimmed veil over the whole screen, and the first window of the program: closing it before
// the splash has handed over to the main window ends the program.
class TfrmBack : public QWidget
{
    Q_OBJECT
public:
    explicit TfrmBack(QWidget *parent = nullptr);
    ~TfrmBack() override;

    // 1 ms, running from creation: its first tick dims the veil and calls for the splash.
    QTimer Timer;

    // The veil's opacity, 0 to 255: through the window system's window opacity where the veil is
    // a flat colour, otherwise the alpha of the colour it paints.
    void setOpacity(int opacity);
    int opacity() const { return m_opacity; }

    // None where the window system paints the veil itself.
    QPaintEngine *paintEngine() const override;

signals:
    // The first tick has dimmed the veil: the splash is due, unless it has already handed over.
    void splashDue();

public slots:
    void TimerTimer();
    // From now on only the main window's own confirmed close ends the program.
    void splashHandedOver();

protected:
    void closeEvent(QCloseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void FormCreate();
    void coverScreen();

    bool m_handedOver = false;
    // True where the veil is painted with per-pixel alpha (any compositor, Wayland included);
    // false where it is a flat colour that only the window opacity can dim (X11 without a
    // compositor dims nothing, and some compositors read that opacity only when it changes).
    bool m_painted = false;
    int m_opacity = 255;
};
