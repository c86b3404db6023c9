#include "result/frame_result.h"

#include "net/ranking_protocol.h"
#include "platform/cp932.h"
#include "platform/ini_file.h"
#include "platform/ranking_connection.h"
#include "result/cp932_length_validator.h"
#include "result/scoring.h"
#include "sound/cues.h"
#include "ui_frame_result.h"
#include "widgets/dialogs.h"
#include "widgets/fonts.h"
#include "widgets/label_fit.h"
#include "widgets/window_setup.h"

#include <QButtonGroup>
#include <QCoreApplication>
#include <QPalette>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTextDocument>
#include <QThread>

#include <exception>

namespace {

// The pause before the request, in ms, so that "処理中です..." is seen even on a fast server.
constexpr unsigned long kRegisterPauseMs = 500;

QColor WindowTextColour()
{
    return QPalette().color(QPalette::WindowText);
}

// Only the one role is marked as set, so every other role still follows the parent.
void SetTextColour(QWidget *widget, const QColor &colour)
{
    QPalette palette;
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

// The fixed explanation shown to players. It is not derived from ScorePoints and does not follow
// its exact thresholds ("20以上" where the rule takes more than 20 clicks).
QString DescriptionText()
{
    return QStringList {
        QStringLiteral("基本ルール: 獲得ポイントは、正解クリック数の10倍です。"),
        QString(),
        QStringLiteral("例外その１: 正解クリック率が80％以上の場合で、その上、総"),
        QStringLiteral("クリック数が20以上の場合は1.2倍です。"),
        QString(),
        QStringLiteral("例外その２: 正解クリック率が75％以上の場合は1.1倍です。"),
        QString(),
        QStringLiteral("例外その３: 正解クリック率が20％未満の場合は0.9倍です。"),
    }
        .join(QLatin1Char('\n'));
}

void SetFittedText(QLabel *label, const QString &text, KeepEdge edge)
{
    label->setText(text);
    FitLabel(label, edge);
}

} // namespace

TfraResult::TfraResult(const IniFile &settings, QWidget *parent)
    : QFrame(parent)
    , m_ui(std::make_unique<Ui::TfraResult>())
    , m_settings(settings)
{
    m_ui->setupUi(this);
    // The explanation group is a plain container with no name of its own.
    m_ui->grpPointExplanation->setObjectName(QString());

    PaintWhite(this);

    // About the margin a plain edit control keeps: at the screen's 12-pixel font every line fits
    // the width and all eight fit the height, so the field needs no scroll bar.
    m_ui->txtDescription->document()->setDocumentMargin(1);
    m_ui->txtDescription->setPlainText(DescriptionText());

    // Its checked id is the index of the chosen sex item: 0, 1, 2, or -1 when none is chosen.
    m_sexItems = new QButtonGroup(this);
    m_sexItems->setObjectName(QStringLiteral("rdgSexItems"));
    m_sexItems->addButton(m_ui->rdoMale, 0);
    m_sexItems->addButton(m_ui->rdoFemale, 1);
    m_sexItems->addButton(m_ui->rdoUndisclosed, 2);

    m_ui->txtName->setValidator(new Cp932LengthValidator(kMaxNameBytes, m_ui->txtName));
    m_ui->txtAge->setValidator(new Cp932LengthValidator(kMaxAgeBytes, m_ui->txtAge));
    m_ui->txtComment->setValidator(new Cp932LengthValidator(kMaxCommentBytes, m_ui->txtComment));

    m_ui->lblName->setBuddy(m_ui->txtName);
    m_ui->lblAge->setBuddy(m_ui->txtAge);
    m_ui->lblComment->setBuddy(m_ui->txtComment);

    setUpAppearance();

    connect(m_ui->cmdRegister, &QToolButton::clicked, this, &TfraResult::cmdRegisterClick);
    connect(m_ui->cmdOpenRanking, &QToolButton::clicked, this, &TfraResult::openRankingClicked);
    connect(m_ui->cmdBackToIntro, &QToolButton::clicked, this, &TfraResult::backToIntroClicked);
}

TfraResult::~TfraResult() = default;

void TfraResult::setUpAppearance()
{
    setFont(PixelFont(kGothicFamily, 12));

    m_ui->lblResult->setFont(PixelFont(kGothicFamily, 27, true));
    m_ui->lblGetPoint->setFont(PixelFont(kGothicFamily, 21));
    m_ui->lblAllClickCount->setFont(PixelFont(kGothicFamily, 13));
    m_ui->lblCorrectClickCount->setFont(PixelFont(kGothicFamily, 13));
    m_ui->lblMissClickCount->setFont(PixelFont(kGothicFamily, 13));
    m_ui->lblCorrectClickPercent->setFont(PixelFont(kGothicFamily, 21));
    m_ui->cmdBackToIntro->setFont(PixelFont(kGothicFamily, 19, true));

    // The group's bold blue font serves its caption only; everything inside it is regular text in
    // the window-text colour unless it says otherwise.
    m_ui->grpRankingRegister->setFont(PixelFont(kGothicFamily, 12, true));
    SetTextColour(m_ui->grpRankingRegister, Qt::blue);
    const QList<QWidget *> registerControls =
        m_ui->grpRankingRegister->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *control : registerControls) {
        control->setFont(PixelFont(kGothicFamily, 12));
        SetTextColour(control, WindowTextColour());
    }
    m_ui->cmdRegister->setFont(PixelFont(kGothicFamily, 12, true));

    for (QLabel *label :
         {m_ui->lblResult, m_ui->lblGetPoint, m_ui->lblAllClickCount, m_ui->lblCorrectClickCount,
          m_ui->lblMissClickCount, m_ui->lblCorrectClickPercent})
        FitLabel(label, KeepEdge::Right);
    for (QLabel *label :
         {m_ui->lblYourPoint, m_ui->lblRankingReg, m_ui->lblName, m_ui->lblAge, m_ui->lblComment})
        FitLabel(label, KeepEdge::Left);
}

void TfraResult::ShowResult(uint32_t correct, uint32_t miss, uint32_t percent)
{
    const uint32_t points = ScorePoints(correct, miss, percent);

    StopCues();
    PlayCue(percent >= 50 ? QStringLiteral("gameover.wav") : QStringLiteral("gameover_u50.wav"));

    Points = points;
    CorrectPercent = percent;

    // The total is shown as the true sum even where two 32-bit counts would overflow.
    const quint64 clicks = quint64(correct) + miss;
    SetFittedText(m_ui->lblGetPoint, QStringLiteral("獲得ポイント： %1 ポイント").arg(Points),
                  KeepEdge::Right);
    SetFittedText(m_ui->lblAllClickCount, QStringLiteral("総クリック数： %1 クリック").arg(clicks),
                  KeepEdge::Right);
    SetFittedText(m_ui->lblCorrectClickCount,
                  QStringLiteral("正解クリック数： %1 クリック").arg(correct), KeepEdge::Right);
    SetFittedText(m_ui->lblMissClickCount,
                  QStringLiteral("間違いクリック数： %1 クリック").arg(miss), KeepEdge::Right);
    SetFittedText(m_ui->lblCorrectClickPercent,
                  QStringLiteral("正解クリック率： %1 ％").arg(percent), KeepEdge::Right);
    SetFittedText(m_ui->lblYourPoint,
                  QStringLiteral("今回のあなたの獲得ポイントは、 %1 ポイントでした。").arg(Points),
                  KeepEdge::Left);

    SetTextColour(m_ui->lblCorrectClickPercent,
                  percent < 50 ? QColor(Qt::red) : WindowTextColour());

    QCoreApplication::processEvents();
}

void TfraResult::resetRegistrationForm()
{
    m_ui->cmdRegister->setText(QStringLiteral("登録する"));
    m_ui->cmdRegister->setEnabled(true);
    m_ui->txtName->clear();
    m_ui->txtAge->clear();
    // An exclusive group never lets its checked button go: lift that for the moment.
    if (QAbstractButton *checked = m_sexItems->checkedButton()) {
        m_sexItems->setExclusive(false);
        checked->setChecked(false);
        m_sexItems->setExclusive(true);
    }
    m_ui->txtComment->clear();
}

void TfraResult::cmdRegisterClick()
{
    m_ui->cmdRegister->setText(QStringLiteral("処理中です..."));
    // Disabled before pending events run, so a second click already queued finds it disabled.
    m_ui->cmdRegister->setEnabled(false);
    QCoreApplication::processEvents();
    QThread::msleep(kRegisterPauseMs);

    // The outcome is written from whatever body arrived, whether the request succeeds or fails:
    // a whole "OK." followed by a reset was still stored by the server. A failure then goes on to
    // the top-level handler. The failure is held rather than left to unwind, so that the
    // information box never runs its modal loop while an exception unwinds through here.
    std::string body;
    std::exception_ptr failure;
    try {
        ConnectToRankingServer(IdHTTP, m_settings);
        const std::string target = RegistrationTarget(
            Points, ToCp932(m_ui->txtName->text()), ToCp932(m_ui->txtAge->text()),
            m_sexItems->checkedId(), ToCp932(m_ui->txtComment->text()), CorrectPercent);
        body = IdHTTP.Get(target);
    } catch (const HttpError &error) {
        body = error.PartialBody();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    finishRegistration(body);
    if (failure)
        std::rethrow_exception(failure);
}

void TfraResult::finishRegistration(const std::string &body)
{
    if (IsRegistrationAccepted(body)) {
        ShowInformation(this, QStringLiteral("ランキングに登録しました。"));
        m_ui->cmdRegister->setText(QStringLiteral("登録済みです"));
    } else {
        m_ui->cmdRegister->setText(QStringLiteral("登録失敗しました"));
    }
    // One submission per game: only the reset enables the button again.
    m_ui->cmdRegister->setEnabled(false);
}
