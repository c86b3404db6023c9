#include "app/form_back.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QScreen>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

namespace {

constexpr int kOpacity = 127;

// An X11 compositing manager owns the selection _NET_WM_CM_Sn of the screen it composites.
bool CompositorRuns(xcb_connection_t *connection)
{
    char *host = nullptr;
    int display = 0;
    int screen = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen))
        std::free(host);
    else
        screen = 0;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 1, static_cast<uint16_t>(name.size()), name.constData()),
            nullptr),
        &std::free);
    if (!atom || atom->atom == XCB_ATOM_NONE)
        return false;
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom),
                                      nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

} // namespace

TfrmBack::TfrmBack(QWidget *parent)
    // Never the keyboard's: a click on the veil leaves the focus with the window in front, where
    // Esc and Enter answer (on X11 the window manager is told; elsewhere the shell hands it on).
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus)
{
    setWindowTitle(QStringLiteral("Hakodrop"));
    QPalette veil = palette();
    veil.setColor(QPalette::Window, veil.color(QPalette::WindowText));
    setPalette(veil);

    // Wayland has no window opacity, sway's Xwayland ignores it, and mutter reads it only when it
    // changes after the window is mapped; every compositor blends a window's own alpha. So the
    // veil paints its colour with the opacity as alpha wherever something composites, and stays
    // a flat colour dimmed by the window opacity only on an X server without a compositor, where
    // nothing can be translucent and the opacity is a hint for one that starts later.
    // (The offscreen platform answers to the X11 interface too, with no connection.)
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *connection = x11 && QGuiApplication::platformName() == QLatin1String("xcb")
        ? x11->connection()
        : nullptr;
    m_painted = !connection || CompositorRuns(connection);
    if (m_painted) {
        setAttribute(Qt::WA_TranslucentBackground);
    } else {
        // The server fills the flat veil itself, as it does any window's background: painted by
        // Qt it would need a backing store the size of the screen (5 MiB at 1280 x 1024) for
        // nothing else. The window's visual is true colour, 8 bits each.
        setAttribute(Qt::WA_PaintOnScreen);
        setAttribute(Qt::WA_NoSystemBackground);
        const std::uint32_t pixel = veil.color(QPalette::Window).rgb() & 0xFFFFFF;
        xcb_change_window_attributes(connection, static_cast<xcb_window_t>(winId()),
                                     XCB_CW_BACK_PIXEL, &pixel);
    }

    Timer.setInterval(1);
    connect(&Timer, &QTimer::timeout, this, &TfrmBack::TimerTimer);
    Timer.start();

    FormCreate();
}

TfrmBack::~TfrmBack() = default;

QPaintEngine *TfrmBack::paintEngine() const
{
    // Nothing to paint with: Qt then neither paints the veil nor keeps a backing store for it.
    return testAttribute(Qt::WA_PaintOnScreen) ? nullptr : QWidget::paintEngine();
}

void TfrmBack::FormCreate()
{
    move(0, 0);
    setWindowState(Qt::WindowMaximized);
    coverScreen();
    setOpacity(kOpacity);
}

// Without a window manager (a kiosk, Xvfb) "maximised" is only a wish nobody grants, so the
// veil also takes the whole screen itself.
void TfrmBack::coverScreen()
{
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        setGeometry(screen->geometry());
}

void TfrmBack::splashHandedOver()
{
    m_handedOver = true;
}

void TfrmBack::setOpacity(int opacity)
{
    m_opacity = opacity;
    if (m_painted)
        update();
    else
        setWindowOpacity(opacity / 255.0);
}

void TfrmBack::paintEvent(QPaintEvent *)
{
    if (!m_painted)
        return;
    QPainter painter(this);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    QColor colour = palette().color(QPalette::Window);
    colour.setAlpha(m_opacity);
    painter.fillRect(rect(), colour);
}

void TfrmBack::TimerTimer()
{
    setOpacity(kOpacity);
    QCoreApplication::processEvents();
    Timer.stop();
    emit splashDue();
}

void TfrmBack::closeEvent(QCloseEvent *event)
{
    // Once the main window has taken over, only its own confirmed close ends the program.
    if (m_handedOver) {
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::exit(0);
}
