#include "app/form_main.h"

#include "app/frame_intro.h"
#include "game/frame_game.h"
#include "game/random.h"
#include "net/ranking_protocol.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "ranking/current_top.h"
#include "result/frame_result.h"
#include "ui_form_main.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/label_fit.h"
#include "widgets/link_label.h"
#include "widgets/window_setup.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QSessionManager>
#include <QShowEvent>
#include <QToolButton>

TfrmMain::TfrmMain(const IniFile &settings, const Tuning &tuning, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
    , m_settings(settings)
    , m_tuning(tuning)
    , tmrGetTopPoint(this)
    , IdHTTP(kRankingPort)
    , m_ui(std::make_unique<Ui::TfrmMain>())
{
    setFont(PixelFont(kGothicFamily, 12));
    // The screens come first among the children: beneath the strip's controls, and first in the
    // focus chain.
    fraIntro = new TfraIntro(this);
    fraGame = new TfraGame(m_tuning, this);
    fraResult = new TfraResult(m_settings, this);
    fraIntro->setObjectName(QStringLiteral("fraIntro"));
    fraIntro->setGeometry(QRect(0, 0, 600, 600));
    fraGame->setObjectName(QStringLiteral("fraGame"));
    fraGame->setGeometry(QRect(20, -6, 600, 600));
    fraResult->setObjectName(QStringLiteral("fraResult"));
    fraResult->setGeometry(QRect(426, -338, 600, 600));
    m_ui->setupUi(this);
    QWidget::setTabOrder(fraIntro, fraGame);
    QWidget::setTabOrder(fraGame, fraResult);
    QToolButton *cmdOpenRanking = m_ui->cmdOpenRanking;
    QLabel *lblNow1st = m_ui->lblNow1st;

    setFixedSize(600, 650);
    PaintWhite(this);
    CentreWhenFirstShown(this, CentreArea::PrimaryScreen);
    // The window has no cancel button: Esc would end the run without the question.
    IgnoreEscape(this);
    ForgetPointerWhenHidden(this);
    // The modal run blocks only the backdrop, the parent: the top-30 window, a window of its
    // own, stays usable beside it.
    setWindowModality(Qt::WindowModal);

    fraGame->hide();
    fraResult->hide();
    fraIntro->cmdStart->move(fraIntro->cmdStart->x(), 534);

    cmdOpenRanking->setFont(PixelFont(kTrebuchetFamily, 19));
    m_ui->cmdExit->setFont(PixelFont(kTrebuchetFamily, 12));
    m_ui->lblCopyright->setFont(PixelFont(kTrebuchetFamily, 12));

    lblNow1st->setFont(PixelFont(kGothicFamily, 12));
    MakeLink(lblNow1st, [this] { lblNow1stClick(); });
    lblNow1st->setText(kCurrentTopFirstText);
    FitLabel(lblNow1st);

    connect(fraIntro->cmdStart, &QToolButton::clicked, this, &TfrmMain::fraIntrocmdStartClick);
    // Direct: the hand-over must run inside the game's clock update, before a hit that ended the
    // game finishes its own steps on the hidden screen.
    connect(fraGame, &TfraGame::gameEnded, this, &TfrmMain::fraGameGameEnded, Qt::DirectConnection);
    connect(fraResult, &TfraResult::openRankingClicked, this,
            &TfrmMain::fraResultcmdOpenRankingClick, Qt::DirectConnection);
    connect(fraResult, &TfraResult::backToIntroClicked, this,
            &TfrmMain::fraResultcmdBackToIntroClick, Qt::DirectConnection);
    connect(cmdOpenRanking, &QToolButton::clicked, this, &TfrmMain::cmdOpenRankingClick);
    connect(m_ui->cmdExit, &QToolButton::clicked, this, &TfrmMain::cmdExitClick);

    tmrGetTopPoint.setObjectName(QStringLiteral("tmrGetTopPoint"));
    tmrGetTopPoint.setTimerType(Qt::PreciseTimer);
    tmrGetTopPoint.setInterval(60000);
    connect(&tmrGetTopPoint, &QTimer::timeout, this, &TfrmMain::tmrGetTopPointTimer);
    tmrGetTopPoint.start();

    // Log-off and shut-down ask the same question as a close; only No refuses the end of the
    // session. A session manager that allows no interaction gets no question and no refusal.
    connect(
        qGuiApp, &QGuiApplication::commitDataRequest, this,
        [this](QSessionManager &manager) {
            if (manager.allowsInteraction() && !FormCloseQuery())
                manager.cancel();
        },
        Qt::DirectConnection);

    FormCreate();
}

TfrmMain::~TfrmMain() = default;

void TfrmMain::FormCreate()
{
    SeedRandom(MillisecondsSinceUtcMidnight(Now()));
}

void TfrmMain::FormShow()
{
    refreshNow1st();
}

void TfrmMain::tmrGetTopPointTimer()
{
    refreshNow1st();
}

void TfrmMain::refreshNow1st()
{
    RefreshCurrentTop(IdHTTP, m_settings, *m_ui->lblNow1st);
}

void TfrmMain::lblNow1stClick()
{
    OpenRankingPage(this, m_settings);
}

void TfrmMain::fraIntrocmdStartClick()
{
    fraGame->move(0, 0);
    fraIntro->hide();
    m_ui->cmdOpenRanking->hide();
    fraGame->show();
    fraGame->startCountdown();
}

void TfrmMain::fraGameGameEnded(uint32_t correct, uint32_t miss, uint32_t percent)
{
    fraResult->move(0, 0);
    fraGame->hide();
    // The result screen is filled, and its end sound started, while both screens are hidden.
    fraResult->ShowResult(correct, miss, percent);
    fraResult->show();
}

void TfrmMain::fraResultcmdOpenRankingClick()
{
    // The main window stays up beside the top-30 window.
    emit openRankingRequested(nullptr);
}

void TfrmMain::fraResultcmdBackToIntroClick()
{
    fraResult->hide();
    m_ui->cmdOpenRanking->show();
    fraResult->resetRegistrationForm();
    fraIntro->move(0, 0);
    fraIntro->show();
}

void TfrmMain::cmdOpenRankingClick()
{
    emit openRankingRequested(this);
}

void TfrmMain::cmdExitClick()
{
    close();
}

bool TfrmMain::FormCloseQuery()
{
    // Only No keeps the window; the box's own close button lets the close go ahead.
    return AskConfirmation(this, QStringLiteral("Hakodropを終了しますがよろしいですか？"))
        != ConfirmAnswer::No;
}

void TfrmMain::setVisible(bool visible)
{
    // QDialog ends its modal run whenever it is hidden; the top-30 window hides this one and
    // shows it again later, inside the same run. Only a close that was agreed to (done) ends it.
    if (!visible && !m_closing) {
        QWidget::setVisible(false);
        return;
    }
    QDialog::setVisible(visible);
}

void TfrmMain::done(int result)
{
    m_closing = true;
    QDialog::done(result);
    m_closing = false;
}

void TfrmMain::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (event->spontaneous())
        return;
    // Runs before the window is mapped. A failure goes to the application's error box, and the
    // window is shown afterwards all the same.
    FormShow();
}

void TfrmMain::closeEvent(QCloseEvent *event)
{
    if (!FormCloseQuery()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}
