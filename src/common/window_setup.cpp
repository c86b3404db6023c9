/*
 * Small adjustments to widgets, two of them made by event filters instead of subclasses. Each
 * filter is a child of the widget it watches, so Qt deletes it with that widget at the latest.
 */
#include "common/window_setup.h"

#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPalette>
#include <QScreen>
#include <algorithm>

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
        // Removed before the move, so a later show is not centred again.
        m_window->removeEventFilter(this);
        centre();
        // Deferred because this object's own eventFilter is still running.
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
        // A window larger than the area would get a negative offset: 1000 pixels high on a
        // 768-pixel screen at 0 gives -116, raised to 0 so that the title bar stays reachable.
        m_window->move(std::max(area.x() + (area.width() - m_window->width()) / 2, 0),
                       std::max(area.y() + (area.height() - m_window->height()) / 2, 0));
    }

    QWidget *m_window;
    CentreArea m_area;
};

class EscapeFilter : public QObject
{
public:
    using QObject::QObject;

    bool eventFilter(QObject *, QEvent *event) override
    {
        // Exactly the keys that QDialog turns into reject().
        if (event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent *>(event)->matches(QKeySequence::Cancel)) {
            // Returning true ends delivery here, so QDialog's key handler never sees the press;
            // other keys pass through.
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
    // Without this a child widget would not fill its background from the palette, and its parent
    // would show through.
    widget->setAutoFillBackground(true);
}

void CentreWhenFirstShown(QWidget *window, CentreArea area)
{
    window->installEventFilter(new FirstShowCentring(window, area));
}

void IgnoreEscape(QDialog *dialog)
{
    dialog->installEventFilter(new EscapeFilter(dialog));
}
