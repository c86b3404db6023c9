#include "app/form_splash.h"

#include "ui_form_splash.h"
#include "widgets/fonts.h"
#include "widgets/jpeg.h"
#include "widgets/window_setup.h"

#include <QColor>
#include <QCoreApplication>
#include <QFile>
#include <QFont>
#include <QPalette>
#include <QPixmap>

// The picture lives in a static library; nothing else would pull its resource object in.
static void LoadTitleResource()
{
    Q_INIT_RESOURCE(resources);
}

namespace {

QImage TitlePicture()
{
    LoadTitleResource();
    QFile file(QStringLiteral(":/title.jpg"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return DecodeJpeg(file.readAll());
}

} // namespace

TfrmSplash::TfrmSplash(QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
    , m_ui(std::make_unique<Ui::TfrmSplash>())
{
    m_ui->setupUi(this);

    setFixedSize(604, 254);
    CentreWhenFirstShown(this, CentreArea::Desktop);
    QPalette face = m_ui->fraBase->palette();
    face.setColor(QPalette::Window, face.color(QPalette::Button));
    m_ui->fraBase->setPalette(face);
    m_ui->imgTitle->setPixmap(QPixmap::fromImage(TitlePicture()));

    m_ui->lblVersion->setFont(PixelFont(kCourierFamily, 67));
    QPalette teal = m_ui->lblVersion->palette();
    teal.setColor(QPalette::WindowText, QColor(0, 128, 128));
    m_ui->lblVersion->setPalette(teal);

    Timer.setTimerType(Qt::PreciseTimer);
    Timer.setInterval(3000);
    connect(&Timer, &QTimer::timeout, this, &TfrmSplash::TimerTimer);
    Timer.start();
}

TfrmSplash::~TfrmSplash() = default;

void TfrmSplash::TimerTimer()
{
    Timer.stop();
    hide();
    m_handedOver = true;
    // Never shown again: for the rest of the run its native window, the backing store it shares
    // with the window system and the title picture are given back.
    destroy();
    m_ui->imgTitle->clear();
    emit handOver();
    // Ends the message loop outright. quit() would first ask every window to close, and the
    // backdrop refuses once the main window has taken over.
    QCoreApplication::exit(0);
}

void TfrmSplash::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    FormClose();
}

void TfrmSplash::FormClose()
{
    QCoreApplication::exit(0);
}
