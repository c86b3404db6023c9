#pragma once

#include <QFrame>

class Clock;
class TfraResult;
struct Tuning;

// The game screen. Skeleton: the game's owner fills it in.
class TfraGame : public QFrame
{
    Q_OBJECT
public:
    explicit TfraGame(QWidget *parent = nullptr);
    ~TfraGame() override;

    // Wired once by the main window: the tuning values of the backdrop, the clock and the result
    // screen that the end of the game hands over to.
    void attach(const Tuning *tuning, const Clock *clock, TfraResult *result);

public slots:
    // Switched on by the main window's start button.
    void startCountdown();
};
