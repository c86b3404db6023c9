#include "app/form_back.h"

#include "app/form_splash.h"
#include "common/app_file.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

#include <xcb/xcb.h>

namespace {

constexpr double kOpacity = 127.0 / 255.0;

} // namespace

TfrmBack::TfrmBack(const std::vector<std::string> &arguments, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , Settings(AppFile(QStringLiteral("Hakodrop.ini")))
{
    setWindowTitle(QStringLiteral("Hakodrop"));
    QPalette veil = palette();
    veil.setColor(QPalette::Window, veil.color(QPalette::WindowText));
    setPalette(veil);
    // On X11 the server fills the veil with its one colour itself, as it does any window's
    // background: painted by Qt it would need a backing store the size of the screen (5 MiB at
    // 1280 x 1024) for nothing else. The window's visual is true colour, 8 bits each.
    // (The offscreen platform answers to the X11 interface too, with no connection.)
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 && x11->connection() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
        const std::uint32_t pixel = veil.color(QPalette::Window).rgb() & 0xFFFFFF;
        xcb_change_window_attributes(x11->connection(), static_cast<xcb_window_t>(winId()),
                                     XCB_CW_BACK_PIXEL, &pixel);
    } else {
        setAutoFillBackground(true);
    }

    Timer.setInterval(1);
    connect(&Timer, &QTimer::timeout, this, &TfrmBack::TimerTimer);
    Timer.start();

    FormCreate(arguments);
}

TfrmBack::~TfrmBack() = default;

QPaintEngine *TfrmBack::paintEngine() const
{
    // Nothing to paint with: Qt then neither paints the veil nor keeps a backing store for it.
    return testAttribute(Qt::WA_PaintOnScreen) ? nullptr : QWidget::paintEngine();
}

void TfrmBack::FormCreate(const std::vector<std::string> &arguments)
{
    move(0, 0);
    setWindowState(Qt::WindowMaximized);
    CoverScreen();
    setWindowOpacity(kOpacity);
    m_tuning = TuningFromArguments(arguments);
}

// Without a window manager (a kiosk, Xvfb) "maximised" is only a wish nobody grants, so the
// veil also takes the whole screen itself.
void TfrmBack::CoverScreen()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        setGeometry(screen->geometry());
}

void TfrmBack::setSplash(TfrmSplash *splash)
{
    m_splash = splash;
}

void TfrmBack::TimerTimer()
{
    setWindowOpacity(kOpacity);
    QCoreApplication::processEvents();
    Timer.stop();
    // A start-up slow enough to let the hand-over run inside the processing above has already
    // shown the main window; the splash's time is then used up and it stays hidden.
    if (m_splash && !m_splash->handedOver())
        m_splash->show();
}

void TfrmBack::closeEvent(QCloseEvent *event)
{
    // Once the main window has taken over, only its own confirmed close ends the program.
    if (m_splash && m_splash->handedOver()) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::exit(0);
}

bool TfrmBack::event(QEvent *event)
{
    // While the main window runs, the veil takes no input. The modal run stops blocking it while
    // the main window is hidden behind the top-30 window, and a window manager raises what is
    // clicked: the activation goes on to the windows that belong in front of the veil.
    if (event->type() == QEvent::WindowActivate && m_splash && m_splash->handedOver()) {
        QWidget *front = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets()) {
            if (window != this && window->isVisible()) {
                window->raise();
                front = window;
            }
        }
        if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible())
            front = modal;
        if (front)
            front->activateWindow();
    }
    return QWidget::event(event);
}
