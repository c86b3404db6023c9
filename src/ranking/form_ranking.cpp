#include "ranking/form_ranking.h"

#include "net/ranking_protocol.h"
#include "platform/cp932.h"
#include "platform/ranking_connection.h"
#include "ranking/current_top.h"
#include "ui_form_ranking.h"
#include "widgets/fonts.h"
#include "widgets/link_label.h"
#include "widgets/window_setup.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHeaderView>
#include <QScopeGuard>
#include <QWindow>

namespace {

constexpr int kRowCount = 30;

} // namespace

TfrmRanking::TfrmRanking(const IniFile &settings, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
    , ui(std::make_unique<Ui::TfrmRanking>())
    , m_settings(settings)
{
    ui->setupUi(this);
    setFixedSize(290, 613);
    setSizeGripEnabled(false);

    PaintWhite(this);
    CentreWhenFirstShown(this, CentreArea::PrimaryScreen);
    IgnoreEscape(this);
    ForgetPointerWhenHidden(this);
    if (DrawsOwnTitleBars())
        AddOwnTitleBar(this);
    setFont(PixelFont(kGothicFamily, 12));

    ui->lblTitle->setFont(PixelFont(kCourierFamily, 32, true));
    ui->lblTop30->setFont(PixelFont(kCourierFamily, 24));
    ui->cmdReload->setFont(PixelFont(kTrebuchetFamily, 12));
    ui->cmdClose->setFont(PixelFont(kTrebuchetFamily, 12));

    ui->lblAllRanking->setFont(PixelFont(kGothicFamily, 12, true));
    MakeLink(ui->lblAllRanking, [this] { lblAllRankingClick(); });

    // Fixed column widths: the user can neither resize nor sort them.
    QHeaderView *header = ui->ListView->header();
    header->setSectionsClickable(false);
    header->setSectionsMovable(false);
    header->setSectionResizeMode(QHeaderView::Fixed);
    header->resizeSection(0, 28);
    header->resizeSection(1, 175);
    header->resizeSection(2, 60);
    ui->ListView->setSortingEnabled(false);

    connect(ui->cmdReload, &QToolButton::clicked, this, &TfrmRanking::cmdReloadClick);
    connect(ui->cmdClose, &QToolButton::clicked, this, &TfrmRanking::cmdCloseClick);
}

TfrmRanking::~TfrmRanking() = default;

void TfrmRanking::openFrom(QWidget *windowToHide)
{
    // Tied to the window beneath it, which the window system keeps it above: the main window,
    // or the veil beneath the main window when this window stands in for it. A window tied to a
    // hidden one is tied to nothing on some desktops (GNOME), where a click on the veil would
    // bury it.
    if (!isVisible() && parentWidget()) {
        QWidget *beneath = windowToHide && parentWidget()->parentWidget()
            ? parentWidget()->parentWidget()
            : parentWidget();
        winId();
        windowHandle()->setTransientParent(beneath->windowHandle());
    }
    show();
    raise();
    activateWindow();
    if (windowToHide)
        windowToHide->hide();
    ui->cmdReload->setEnabled(false);
    cmdReloadClick();
}

void TfrmRanking::cmdReloadClick()
{
    // The waiting label beneath the list shows while the list is hidden.
    ui->ListView->hide();
    ui->ListView->clear();
    show();
    raise();
    QCoreApplication::processEvents();

    const auto cleanup = qScopeGuard([this] {
        ui->cmdReload->setEnabled(true);
        ui->ListView->show();
    });

    // A connection left by the previous reload is never reused.
    ConnectToRankingServer(IdHTTP, m_settings);
    ui->cmdReload->setEnabled(false);

    for (int index = 0; index < kRowCount; ++index) {
        const RankingRow row = SplitRankingRow(IdHTTP.Get(RankingRowTarget(index)));
        auto *item = new QTreeWidgetItem(
            ui->ListView, {FromCp932(row.rank), FromCp932(row.name), FromCp932(row.points)});
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        // The window can be moved and closed, and other windows' timers run, between rows.
        QCoreApplication::processEvents();
    }
    // The connection stays as the last response left it, until the next reload or a close.
}

void TfrmRanking::cmdCloseClick()
{
    close();
}

void TfrmRanking::lblAllRankingClick()
{
    OpenRankingPage(this, m_settings);
}

void TfrmRanking::reject()
{
    close();
}

void TfrmRanking::FormCloseQuery()
{
    if (IdHTTP.Connected())
        IdHTTP.Disconnect();
    emit closing();
}

void TfrmRanking::closeEvent(QCloseEvent *event)
{
    // Never refused. QDialog's own handler is left out: it turns a close into reject(), which
    // leads back here.
    FormCloseQuery();
    event->accept();
}
