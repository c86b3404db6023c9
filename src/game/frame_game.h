#pragma once

#include <QDateTime>
#include <QFrame>
#include <QImage>
#include <array>
#include <cstdint>

class PictureBox;
class QLabel;
class QTimer;
class StagePanel;
struct Tuning;

// The game screen: a countdown, then 30 seconds of boxes falling down ten columns; its end is
// reported through gameEnded. The rules are the functions of game_rules.h; this frame only wires
// them to its controls and timers.
class TfraGame : public QFrame
{
    Q_OBJECT
public:
    // tuning: the tuning values of the command line; not owned, and must outlive the frame.
    explicit TfraGame(const Tuning &tuning, QWidget *parent = nullptr);
    ~TfraGame() override;

    // The counts of the current (or last) game, kept until the next start of play.
    uint32_t correctClicks() const { return CorrectClicks; }
    uint32_t missClicks() const { return MissClicks; }
    // Play goes on from these counts, as if they had been clicked: for tests of the counts'
    // display and of the end of a game, which could not click billions of times.
    void setClicks(uint32_t correct, uint32_t miss);

signals:
    // The clock ran out; emitted last in the end of the game, once the frame is ready for the next
    // countdown. The receiver runs inside the clock update, and so possibly inside a hit that is
    // still on the stack, which finishes afterwards on the hidden screen.
    void gameEnded(uint32_t correct, uint32_t miss, uint32_t percent);

public slots:
    // Switched on by the main window's start button.
    void startCountdown();

    void tmrStartTimer();
    void TimerTimer();
    void tmrCountAndRemainTimeTimer();
    void pnlStageClick();
    // Every box's press; Sender is the box.
    void ImageMouseDown(QObject *Sender, Qt::MouseButton Button);

private:
    // Controls, in their designed order, reached from outside by their object names; the boxes
    // are children of pnlStage.
    QTimer *Timer; // fall step
    QTimer *tmrStart; // countdown
    QLabel *lblStartCount; // countdown text, centred in the frame
    QLabel *lblCountAndRemainTime; // status line, right edge at x = 596
    StagePanel *pnlStage;
    QTimer *tmrCountAndRemainTime; // clock update

    // The current (or last) game; kept until the next start of play.
    uint32_t CorrectClicks = 0;
    uint32_t MissClicks = 0;
    QDateTime StartTime;
    QImage FallingPicture;
    QImage ClickingPicture;

    void startPlay();
    void endGame(uint32_t percentage);
    void centreStartCount();
    void restoreStageCaption();

    // Image0 to Image9.
    std::array<PictureBox *, 10> m_boxes;
    const Tuning &m_tuning;
};
