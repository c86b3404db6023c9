#include "widgets/window_setup.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include <xcb/xcb.h>

namespace {

class FirstShowCentring : public QObject
{
public:
    FirstShowCentring(QWidget *window, CentreArea area)
        : QObject(window)
        , m_window(window)
        , m_area(area)
    {
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A spontaneous show comes from the window system (a window restored), never the first.
        if (watched != m_window || event->type() != QEvent::Show || event->spontaneous())
            return false;
        m_window->removeEventFilter(this);
        centre();
        // Deferred, because the filter is still executing its own eventFilter here.
        deleteLater();
        return false;
    }

private:
    void centre()
    {
        const QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            return;
        const QRect area =
            m_area == CentreArea::Desktop ? screen->virtualGeometry() : screen->geometry();
        // On an area 1920 wide starting at 0, a 604-wide window goes to x = (1920 - 604) / 2 =
        // 658; a 2000-wide one would get -40, which max raises to 0.
        m_window->move(std::max(area.x() + (area.width() - m_window->width()) / 2, 0),
                       std::max(area.y() + (area.height() - m_window->height()) / 2, 0));
    }

    QWidget *m_window;
    CentreArea m_area;
};

class FirstPaintWork : public QObject
{
public:
    FirstPaintWork(QWidget *window, std::chrono::milliseconds deadline, std::function<void()> work)
        : QObject(window)
        , m_window(window)
        , m_work(std::move(work))
    {
        window->installEventFilter(this);
        // This object is the timer's context, so the call is dropped if the window, its parent, is
        // destroyed first.
        QTimer::singleShot(deadline, this, [this] { run(); });
    }

    // A window whose children cover all of it gets no paint event of its own. The first exposure
    // of its native window, which exists once the window is being shown, paints and flushes the
    // whole frame before the next event is taken.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_window && event->type() == QEvent::Show) {
            // Expose is delivered to the QWindow, not the widget, so the filter moves there. While
            // no native window exists, it stays on the widget and waits for another Show.
            if (QWindow *native = m_window->windowHandle()) {
                m_window->removeEventFilter(this);
                native->installEventFilter(this);
            }
        } else if (event->type() == QEvent::Expose && watched->isWindowType()
                   && static_cast<QWindow *>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            // The filter sees the exposure before the native window handles it, so the work is
            // queued to run after that painting.
            QTimer::singleShot(0, this, [this] { run(); });
        }
        return false;
    }

private:
    void run()
    {
        // Whichever of exposure and deadline comes first takes the function and leaves m_work
        // empty, so a second call does nothing. The local also keeps the callable alive while it
        // runs, even if the work destroys the window.
        if (const std::function<void()> work = std::exchange(m_work, nullptr))
            work();
    }

    QWidget *m_window;
    std::function<void()> m_work;
};

class PointerForgetting : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::Hide)
            return false;
        for (QWidget *child : watched->findChildren<QWidget *>()) {
            if (!child->testAttribute(Qt::WA_UnderMouse))
                continue;
            // Cleared before the event is sent, so a Leave handler that asks underMouse() already
            // gets false.
            child->setAttribute(Qt::WA_UnderMouse, false);
            QEvent leave(QEvent::Leave);
            QCoreApplication::sendEvent(child, &leave);
        }
        return false;
    }
};

constexpr int kTitleBarHeight = 24;

class TitleBar : public QWidget
{
public:
    explicit TitleBar(QWidget *window)
        : QWidget(window)
        , m_window(window)
    {
        setObjectName(QStringLiteral("titleBar"));
        setFont(QApplication::font());
        setAutoFillBackground(true);
        QPalette bar = palette();
        bar.setColor(QPalette::Window, bar.color(QPalette::Button));
        bar.setColor(QPalette::WindowText, bar.color(QPalette::ButtonText));
        setPalette(bar);
        // Read once, here: a close hint set later gives the bar no button.
        if (window->windowFlags() & Qt::WindowCloseButtonHint) {
            m_close = new QToolButton(this);
            m_close->setObjectName(QStringLiteral("titleBarClose"));
            m_close->setText(QStringLiteral("×"));
            m_close->setAutoRaise(true);
            m_close->setFocusPolicy(Qt::NoFocus);
            connect(m_close, &QToolButton::clicked, window, &QWidget::close);
        }
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show) {
            setGeometry(0, 0, m_window->width(), kTitleBarHeight);
            if (m_close)
                m_close->setGeometry(width() - kTitleBarHeight, 0, kTitleBarHeight,
                                     kTitleBarHeight);
            // Raised each time, since siblings created after the bar would otherwise cover it.
            raise();
        } else if (event->type() == QEvent::WindowTitleChange) {
            update();
        }
        return false;
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::Mid));
        painter.drawLine(0, height() - 1, width(), height() - 1);
        painter.setPen(palette().color(QPalette::WindowText));
        // Reserved on both sides, though the button sits only on the right, so the title stays
        // centred in the window. At width 300 with a button, the text runs from 30 to 270, the
        // same 240 pixels as 300 - 12 - 48.
        const int reserved = m_close ? kTitleBarHeight : 0;
        painter.drawText(rect().adjusted(6 + reserved, 0, -6 - reserved, -1), Qt::AlignCenter,
                         fontMetrics().elidedText(m_window->windowTitle(), Qt::ElideRight,
                                                  width() - 12 - 2 * reserved));
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // The compositor moves the window: a Wayland client cannot place itself.
        if (event->button() == Qt::LeftButton && m_window->windowHandle())
            m_window->windowHandle()->startSystemMove();
    }

private:
    QWidget *m_window;
    QToolButton *m_close = nullptr;
};

// Sits on the dialog, not its children: a focused child gets Esc first, and a key it leaves
// unhandled climbs to the dialog and ends here.
class EscapeFilter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *, QEvent *event) override
    {
        // Exactly the keys that QDialog turns into reject().
        if (event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            event->accept();
            return true;
        }
        return false;
    }
};

} // namespace

void PaintWhite(QWidget *widget)
{
    QPalette white = widget->palette();
    white.setColor(QPalette::Window, Qt::white);
    widget->setPalette(white);
    widget->setAutoFillBackground(true);
}

void CentreWhenFirstShown(QWidget *window, CentreArea area)
{
    window->installEventFilter(new FirstShowCentring(window, area));
}

void RunAfterFirstPaint(QWidget *window, std::chrono::milliseconds deadline,
                        std::function<void()> work)
{
    new FirstPaintWork(window, deadline, std::move(work));
}

void ForgetPointerWhenHidden(QWidget *window)
{
    window->installEventFilter(new PointerForgetting(window));
}

bool DrawsOwnTitleBars()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void AddOwnTitleBar(QWidget *window)
{
    // Changing this flag hides a window that is already visible, hence the call before the first
    // show.
    window->setWindowFlag(Qt::FramelessWindowHint);
    if (window->layout()) {
        // The layout keeps the client area below the bar.
        window->setContentsMargins(window->contentsMargins() + QMargins(0, kTitleBarHeight, 0, 0));
    } else {
        // Controls at fixed places: the client area moves down under the bar and keeps its size.
        for (QWidget *child : window->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            child->move(child->pos() + QPoint(0, kTitleBarHeight));
        // Equal limits mean a fixed size, which resize alone could not exceed. A fixed 400 x 300
        // window becomes 400 x 324.
        if (window->minimumSize() == window->maximumSize())
            window->setFixedSize(window->width(), window->height() + kTitleBarHeight);
        else
            window->resize(window->width(), window->height() + kTitleBarHeight);
    }
    // Created last, so that the loop above does not move the bar down with the controls.
    new TitleBar(window);
}

void IgnoreEscape(QDialog *dialog)
{
    dialog->installEventFilter(new EscapeFilter(dialog));
}

namespace {

class MinimiseRefusal : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() != QEvent::WindowStateChange)
            return false;
        auto *window = static_cast<QWidget *>(watched);
        if (window->isMinimized()) {
            // Once the change has been handled everywhere: a window manager that is still
            // iconifying the window would take a request inside its own change for a late one.
            QTimer::singleShot(0, window, [window] {
                if (window->isMinimized())
                    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
            });
        }
        return false;
    }
};

// The Motif window manager hints (MwmUtil.h): flags, functions, decorations, input mode, status.
constexpr std::uint32_t kMwmHintsFunctions = 1U << 0;
constexpr std::uint32_t kMwmHintsDecorations = 1U << 1;
constexpr std::uint32_t kMwmFuncMove = 1U << 2;
constexpr std::uint32_t kMwmDecorBorder = 1U << 1;
constexpr std::uint32_t kMwmDecorTitle = 1U << 3;

class MovingOnly : public QObject
{
public:
    using QObject::QObject;

    // Qt writes its hints when it makes the native window and when the flags change; the show
    // event comes after both and before the window is mapped, where a window manager reads them.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            writeHints(static_cast<QWidget *>(watched));
        return false;
    }

private:
    static void writeHints(QWidget *window)
    {
        const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        if (!x11 || QGuiApplication::platformName() != QLatin1String("xcb") || !x11->connection())
            return;
        xcb_connection_t *connection = x11->connection();
        static const char name[] = "_MOTIF_WM_HINTS";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
            xcb_intern_atom_reply(connection,
                                  xcb_intern_atom(connection, 0, sizeof(name) - 1, name), nullptr),
            &std::free);
        if (!atom)
            return;
        const std::uint32_t hints[5] = {kMwmHintsFunctions | kMwmHintsDecorations, kMwmFuncMove,
                                        kMwmDecorBorder | kMwmDecorTitle, 0, 0};
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE,
                            static_cast<xcb_window_t>(window->winId()), atom->atom, atom->atom, 32,
                            5, hints);
        xcb_flush(connection);
    }
};

class FocusPassing : public QObject
{
public:
    FocusPassing(QWidget *window, std::function<QWidget *()> front)
        : QObject(window)
        , m_front(std::move(front))
    {
    }

    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::WindowActivate) {
            // After the activation has been handled: the window system may still be giving the
            // focus to the window that was clicked.
            QTimer::singleShot(0, this, [this] {
                if (QWidget *front = m_front(); front && front->isVisible())
                    front->activateWindow();
            });
        }
        return false;
    }

private:
    std::function<QWidget *()> m_front;
};

} // namespace

void RefuseMinimising(QWidget *window)
{
    window->installEventFilter(new MinimiseRefusal(window));
}

void OfferOnlyMoving(QWidget *window)
{
    window->installEventFilter(new MovingOnly(window));
}

void PassFocusOn(QWidget *window, std::function<QWidget *()> front)
{
    window->installEventFilter(new FocusPassing(window, std::move(front)));
}
