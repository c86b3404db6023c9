#include "game/frame_game.h"

#include "game/game_rules.h"
#include "game/picture_box.h"
#include "game/random.h"
#include "game/stage_panel.h"
#include "game/tuning.h"
#include "net/game_limits.h"
#include "platform/app_file.h"
#include "platform/clock.h"
#include "sound/cues.h"
#include "ui_frame_game.h"
#include "widgets/fonts.h"
#include "widgets/jpeg.h"
#include "widgets/label_fit.h"
#include "widgets/window_setup.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QScopeGuard>
#include <QThread>
#include <QTimer>

namespace {

const QString kStageCaption = QStringLiteral("Let's click the falling face!");
// clGray: (128, 128, 128), darker than Qt::gray.
const QColor kCaptionGray(128, 128, 128);

void ProcessPendingEvents()
{
    QCoreApplication::processEvents();
}

} // namespace

TfraGame::TfraGame(const Tuning &tuning, QWidget *parent)
    : QFrame(parent)
    , m_tuning(tuning)
{
    Ui::TfraGame ui;
    ui.setupUi(this);

    Timer = new QTimer(this);
    Timer->setObjectName(QStringLiteral("Timer"));
    Timer->setTimerType(Qt::PreciseTimer);
    Timer->setInterval(100);
    tmrStart = new QTimer(this);
    tmrStart->setObjectName(QStringLiteral("tmrStart"));
    tmrStart->setTimerType(Qt::PreciseTimer);
    tmrStart->setInterval(1000);
    lblStartCount = ui.lblStartCount;
    lblCountAndRemainTime = ui.lblCountAndRemainTime;
    pnlStage = ui.pnlStage;
    tmrCountAndRemainTime = new QTimer(this);
    tmrCountAndRemainTime->setObjectName(QStringLiteral("tmrCountAndRemainTime"));
    tmrCountAndRemainTime->setTimerType(Qt::PreciseTimer);
    tmrCountAndRemainTime->setInterval(100);
    m_boxes = {ui.Image0, ui.Image1, ui.Image2, ui.Image3, ui.Image4,
               ui.Image5, ui.Image6, ui.Image7, ui.Image8, ui.Image9};

    // Forms carry font sizes in points; the screen is designed in pixel heights.
    lblStartCount->setFont(PixelFont(kTrebuchetFamily, 96));
    lblCountAndRemainTime->setFont(PixelFont(kTrebuchetFamily, 16));
    pnlStage->setFont(PixelFont(kTrebuchetFamily, 16));

    PaintWhite(this);
    PaintWhite(pnlStage);
    restoreStageCaption();

    setFixedSize(600, 600);
    lblCountAndRemainTime->hide();
    pnlStage->hide();
    // The label's size follows its text, in whatever face stands in for Trebuchet MS here.
    FitLabel(lblStartCount);
    centreStartCount();

    connect(Timer, &QTimer::timeout, this, &TfraGame::TimerTimer);
    connect(tmrStart, &QTimer::timeout, this, &TfraGame::tmrStartTimer);
    connect(tmrCountAndRemainTime, &QTimer::timeout, this, &TfraGame::tmrCountAndRemainTimeTimer);
    connect(pnlStage, &StagePanel::clicked, this, &TfraGame::pnlStageClick);
    for (PictureBox *box : m_boxes)
        connect(box, &PictureBox::mouseDown, this, &TfraGame::ImageMouseDown);

    // Hidden until the main window's start button shows it.
    hide();
}

TfraGame::~TfraGame() = default;

void TfraGame::setClicks(uint32_t correct, uint32_t miss)
{
    CorrectClicks = correct;
    MissClicks = miss;
}

void TfraGame::startCountdown()
{
    tmrStart->start();
}

void TfraGame::centreStartCount()
{
    lblStartCount->move(width() / 2 - lblStartCount->width() / 2,
                        height() / 2 - lblStartCount->height() / 2);
}

void TfraGame::restoreStageCaption()
{
    pnlStage->setCaptionStyle(kCaptionGray, false);
    pnlStage->setCaption(kStageCaption);
}

void TfraGame::tmrStartTimer()
{
    // The label's text is the countdown's only state: "3", "2", "1", "Start!".
    if (lblStartCount->text() != QLatin1String("Start!")) {
        const int count = lblStartCount->text().toInt() - 1;
        lblStartCount->setText(count == 0 ? QStringLiteral("Start!") : QString::number(count));
        FitLabel(lblStartCount);
        centreStartCount();
        return;
    }
    startPlay();
}

void TfraGame::startPlay()
{
    lblStartCount->hide();
    tmrStart->stop();
    lblCountAndRemainTime->setText(StatusText(0, 0, ClockText(kGameLengthMs)));
    FitLabel(lblCountAndRemainTime, KeepEdge::Right);
    lblCountAndRemainTime->show();

    // Loaded afresh for every game; a failure leaves the screen as it stands at this point.
    FallingPicture = LoadJpegFile(AppFile(QStringLiteral("falling.jpg")));
    ClickingPicture = LoadJpegFile(AppFile(QStringLiteral("clicking.jpg")));

    for (PictureBox *box : m_boxes) {
        box->move(box->x(), kStartTop);
        box->setPicture(QPixmap::fromImage(FallingPicture));
    }
    pnlStage->setEnabled(true);
    pnlStage->show();

    // Keeps the interval that the last fall step of the previous game set.
    Timer->start();
    CorrectClicks = 0;
    MissClicks = 0;
    StartTime = Now();
    ProcessPendingEvents();
    tmrCountAndRemainTimeTimer();
    // The update above ends the game at once (stopping the fall timer) when the thread was held
    // up for the whole game while events were processed; a clock switched on after that would
    // end it again and again.
    if (Timer->isActive())
        tmrCountAndRemainTime->start();
}

void TfraGame::TimerTimer()
{
    std::array<int32_t, 10> speed {};
    for (int32_t &s : speed) {
        s = RandomBelow(m_tuning.SpeedRange);
        ProcessPendingEvents();
    }
    ProcessPendingEvents();

    // Each Top is read just before it is written: moves made while events were processed above
    // (a hit's own fall step among them) are the starting point.
    for (size_t k = 0; k < m_boxes.size(); ++k) {
        PictureBox *box = m_boxes[k];
        const int32_t step = RandomBelow(m_tuning.StepRange);
        box->move(box->x(), NextTop(box->y(), step, speed[k]));
    }
    for (PictureBox *box : m_boxes) {
        if (box->y() > kLowestTop)
            box->move(box->x(), kStartTop);
    }

    // QTimer restarts its period on every setInterval; an unchanged interval must let the
    // running period go on.
    const int interval = FallIntervalMs(RandomBelow(m_tuning.IntervalRange));
    if (Timer->interval() != interval)
        Timer->setInterval(interval);
    ProcessPendingEvents();
}

void TfraGame::tmrCountAndRemainTimeTimer()
{
    // msecsTo counts the time that really passed, so a change of daylight saving time during a
    // game neither ends it at once nor stretches it by an hour.
    const qint64 remainingMs = kGameLengthMs - StartTime.msecsTo(Now());
    const QString clockText = ClockText(remainingMs);
    lblCountAndRemainTime->setText(StatusText(CorrectClicks, MissClicks, clockText));
    FitLabel(lblCountAndRemainTime, KeepEdge::Right);

    const QColor statusColour = CorrectClicks < MissClicks
        ? QColor(Qt::red)
        : QGuiApplication::palette().color(QPalette::WindowText);
    // Set only on a change: a new palette repaints the label, ten times a second otherwise.
    if (lblCountAndRemainTime->palette().color(QPalette::WindowText) != statusColour) {
        QPalette statusPalette = lblCountAndRemainTime->palette();
        statusPalette.setColor(QPalette::WindowText, statusColour);
        lblCountAndRemainTime->setPalette(statusPalette);
    }

    const uint32_t percentage = HitPercentage(CorrectClicks, MissClicks);
    // Sounds of the last second would run on over the result screen's end sound.
    if (clockText == QLatin1String("00:01"))
        StopCues();
    if (clockText == QLatin1String("00:00"))
        endGame(percentage);
    ProcessPendingEvents();
}

void TfraGame::endGame(uint32_t percentage)
{
    Timer->stop();
    tmrCountAndRemainTime->stop();
    pnlStage->setEnabled(false);
    ProcessPendingEvents();

    // Nothing below processes events, so the receiver's switch of screens follows at once.
    pnlStage->hide();
    lblStartCount->setText(QStringLiteral("3"));
    FitLabel(lblStartCount);
    centreStartCount();
    lblStartCount->show();
    lblCountAndRemainTime->hide();
    emit gameEnded(CorrectClicks, MissClicks, percentage);
}

void TfraGame::ImageMouseDown(QObject *Sender, Qt::MouseButton Button)
{
    auto *box = qobject_cast<PictureBox *>(Sender);
    if (Button != Qt::LeftButton || !box)
        return;
    ++CorrectClicks;
    // Runs however the steps below end. Handlers' failures in the processing are caught by the
    // application's notify(), so the cleanup itself does not throw.
    const auto cleanup = qScopeGuard([this] {
        pnlStage->setEnabled(true);
        ProcessPendingEvents();
    });
    box->setPicture(QPixmap::fromImage(ClickingPicture));
    // No second hit or miss may start while this one is on show.
    pnlStage->setEnabled(false);
    pnlStage->setCaptionStyle(Qt::blue, true);
    pnlStage->setCaption(QStringLiteral("Good!"));
    tmrCountAndRemainTimeTimer();
    TimerTimer();
    ProcessPendingEvents();
    PlayCue(QStringLiteral("good.wav"));
    // Holds the feedback on screen; input that arrives meanwhile is handled by the cleanup's
    // processing, against the screen as it is then.
    QThread::msleep(kFeedbackMs);
    restoreStageCaption();
    box->setPicture(QPixmap::fromImage(FallingPicture));
    box->move(box->x(), kStartTop);
}

void TfraGame::pnlStageClick()
{
    ++MissClicks;
    // Runs however the steps below end. Handlers' failures in the processing are caught by the
    // application's notify(), so the cleanup itself does not throw.
    const auto cleanup = qScopeGuard([this] {
        pnlStage->setEnabled(true);
        ProcessPendingEvents();
    });
    pnlStage->setEnabled(false);
    pnlStage->setCaptionStyle(Qt::red, true);
    pnlStage->setCaption(QStringLiteral("Bad!"));
    ProcessPendingEvents();
    PlayCue(QStringLiteral("bad.wav"));
    QThread::msleep(kFeedbackMs);
    restoreStageCaption();
}
